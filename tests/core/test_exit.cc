/*
 * Exit handlers, Qel_Finalize and Qel_Exit.
 */

#include "eventTestUtil.h"

namespace {

using ExitTest = LoopTest;

// The handlers append their letters here, so the text spells out the order in which they ran.
std::string exitOrder;
int inExitSeen;

// The data is the letter to append. Once QelInExit() returns 0 in a call, the &= leaves inExitSeen
// at 0 for good, so a test has to set it to 1 before the handlers run.
void Named(Qel_ClientData data) {
    exitOrder += static_cast<const char *>(data);
    inExitSeen &= QelInExit();
}

// Registers n while the list is already being run. As the newest entry it goes ahead of the older
// a, hence "bcna".
void CreatesAnother(Qel_ClientData) {
    exitOrder += "c";
    Qel_CreateExitHandler(Named, const_cast<char *>("n"));
}

TEST_F(ExitTest, HandlersRunMostRecentFirstIncludingThoseCreatedMeanwhile) {
    Qel_Finalize(); /* start from an empty list */
    exitOrder.clear();
    inExitSeen = 1;
    char a[] = "a", b[] = "b";
    Qel_CreateExitHandler(Named, a);
    Qel_CreateExitHandler(CreatesAnother, nullptr);
    Qel_CreateExitHandler(Named, b);
    EXPECT_EQ(QelInExit(), 0);
    Qel_Finalize();
    EXPECT_EQ(exitOrder, "bcna");
    EXPECT_EQ(inExitSeen, 1);
    EXPECT_EQ(QelInExit(), 0);
    exitOrder.clear();
    Qel_Finalize(); /* each handler ran once */
    EXPECT_EQ(exitOrder, "");
}

// The handlers would run as a, b, a. Deleting takes the newest a, which leaves "ba"; taking the
// oldest would give "ab".
TEST_F(ExitTest, DeleteRemovesTheFirstMatchOnly) {
    Qel_Finalize();
    exitOrder.clear();
    char a[] = "a", b[] = "b";
    Qel_CreateExitHandler(Named, a);
    Qel_CreateExitHandler(Named, b);
    Qel_CreateExitHandler(Named, a);
    Qel_DeleteExitHandler(Named, a);
    Qel_DeleteExitHandler(Named, nullptr); /* no such pair */
    Qel_Finalize();
    EXPECT_EQ(exitOrder, "ba");
}

// The handler f must be off the list before it is called, or its nested Qel_Finalize would call it
// again without end.
TEST_F(ExitTest, FinalizeInsideAHandlerDoesNotStartOver) {
    Qel_Finalize();
    exitOrder.clear();
    char a[] = "a";
    Qel_CreateExitHandler(Named, a);
    Qel_CreateExitHandler([](Qel_ClientData) {
        exitOrder += "f";
        Qel_Finalize();
    }, nullptr);
    Qel_Finalize();
    EXPECT_EQ(exitOrder, "fa");
}

TEST(ExitDeathTest, ExitRunsTheHandlersAndEndsWithTheStatus) {
    EXPECT_EXIT(
        {
            Qel_CreateExitHandler([](Qel_ClientData) { fputs("first", stderr); }, nullptr);
            Qel_CreateExitHandler([](Qel_ClientData) {
                fputs("second ", stderr);
                /* The event services shut down too and may be used again meanwhile. */
                Qel_CreateTimerHandler(0, [](Qel_ClientData) {}, nullptr);
            }, nullptr);
            Qel_Exit(7);
        },
        ::testing::ExitedWithCode(7), "second first");
}

}  // namespace
