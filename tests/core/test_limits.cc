/*
 * test_limits.cc --
 *
 *	Depth and size limits that only C can reach: structures nested far
 *	deeper than the C stack has frames for, handled on a thread with a
 *	small stack, and element bounds of texts above a billion bytes.
 */

#include <pthread.h>
#include <sys/mman.h>

#include <climits>
#include <functional>

#include "testUtil.h"

namespace {

/* Runs body on a thread whose stack is only stackBytes long. */
void OnSmallStack(size_t stackBytes, const std::function<void()> &body) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, stackBytes), 0);
    pthread_t thread;
    auto run = [](void *arg) -> void * {
        (*static_cast<const std::function<void()> *>(arg))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()> *>(&body)), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

/* A list nested depth deep: {{{x y} y} y} ... */
Qel_Obj *NestedList(int depth) {
    Qel_Obj *l = Qel_NewStringObj("x", 1);
    for (int i = 0; i < depth; ++i) {
        Qel_Obj *pair[2] = {l, Qel_NewStringObj("y", 1)};
        l = Qel_NewListObj(2, pair);
    }
    return l;
}

/* Stacks of a quarter megabyte: some hundreds of frames, far below the depths. */
#ifdef QEL_SANITIZE
constexpr size_t kSmallStack = 1 << 20;
#else
constexpr size_t kSmallStack = 1 << 18;
#endif

TEST(LimitsTest, TextOfADeeplyNestedListTakesNoFramePerLevel) {
    constexpr int kDepth = 5000;
    std::string text;
    int length = 0;
    OnSmallStack(kSmallStack, [&] {
        Value l(NestedList(kDepth));
        text = Qel_GetStringFromObj(l.get(), &length);
    });
    /* Each level adds its braces and " y": 4 bytes; the innermost is "x y". */
    EXPECT_EQ(length, 4 * (kDepth - 1) + 3);
    EXPECT_EQ(text.substr(0, 3), "{{{");
    EXPECT_EQ(text.substr(text.size() - 6), "} y} y");
}

TEST(LimitsTest, DeeplyNestedListsAreFreedWithoutAFramePerLevel) {
    OnSmallStack(kSmallStack, [] {
        Qel_Obj *l = NestedList(1000000);
        Qel_IncrRefCount(l);
        Qel_DecrRefCount(l);
    });
}

TEST(LimitsTest, ElementBoundAboveTheIntRangeIsTheLargestInt) {
    /* A billion zero bytes, backed by the shared zero page. */
    constexpr size_t kLength = 1100000000;
    void *p = mmap(nullptr, kLength, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    int flags;
    EXPECT_EQ(Qel_ScanCountedElement(static_cast<const char *>(p), static_cast<int>(kLength), &flags),
              INT_MAX);
    munmap(p, kLength);
}

}  // namespace
