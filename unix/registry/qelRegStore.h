/*
 * qelRegStore.h --
 *
 *	The registry store of the registry extension.  Linux has no system
 *	registry, so keys and values live in a tree of directories of our
 *	own: one directory per key, one values file per key.  Everything
 *	here answers the registry's own error codes (0 for success), which
 *	the command layer turns into its messages.
 */

#ifndef QEL_REG_STORE_H
#define QEL_REG_STORE_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qelreg {

/* The error codes a registry gives, as far as the store produces them. */
enum Code : int {
    kOk = 0,
    kNotFound = 2,
    kTooManyOpenFiles = 4,
    kAccessDenied = 5,
    kNoMemory = 8,
    kNetPathNotFound = 53,
    kInvalidParameter = 87,
    kDiskFull = 112,
    kNotEmpty = 145,
    kNameTooLong = 206,
    kRegistryCorrupt = 1009,
    kBadKey = 1010,
    kIoError = 1117,
};

/* The fixed message of a code, or null when the table has none. */
const char *CodeMessage(int code);

/* The code of a system errno value. */
int CodeFromErrno(int err);

/* The root keys, in the order of their names in the command. */
enum class Root : int {
    LocalMachine,
    Users,
    ClassesRoot,
    CurrentUser,
    CurrentConfig,
    PerformanceData,
    DynData,
};
extern const char *const kRootNames[];

/* Keys nest at most this deep below their root. */
constexpr int kMaxDepth = 512;

/* A values file never grows beyond this. */
constexpr std::size_t kMaxValuesFile = 64u << 20;

struct Value {
    std::string name;   /* As first written: case preserved. */
    std::uint32_t type;
    std::string data;
};

/*
 * An open key.  A key without a directory is empty: a root whose store
 * directory does not exist yet, or one of the read-only roots.
 */
class Key {
  public:
    Key() = default;
    ~Key();
    Key(const Key &) = delete;
    Key &operator=(const Key &) = delete;

    bool IsEmpty() const { return fd_ < 0; }
    bool ReadOnly() const { return readOnly_; }

  private:
    friend int OpenKey(Root root, const std::vector<std::string> &path, bool create, Key &key);
    friend int ReadValues(const Key &key, std::vector<Value> &values);
    friend int SetValue(Key &key, const Value &value);
    friend int DeleteValue(Key &key, std::string_view name);
    friend int ListSubKeys(const Key &key, std::vector<std::string> &names);
    friend int DeleteSubKey(Key &parent, std::string_view name);

    int fd_ = -1;            /* The key's directory. */
    bool readOnly_ = false;  /* A root that refuses every change. */
    bool private_ = true;    /* Create files for the owner only. */
};

/*
 * Opens the key at the path of sub-key names below a root, creating the
 * missing keys when create is set.  A name that is empty, holds a NUL
 * byte or lies deeper than kMaxDepth is a bad key.
 */
int OpenKey(Root root, const std::vector<std::string> &path, bool create, Key &key);

/* The values of a key, in the order they were first set. */
int ReadValues(const Key &key, std::vector<Value> &values);

/* Sets a value (replacing one of the same name) or deletes one. */
int SetValue(Key &key, const Value &value);
int DeleteValue(Key &key, std::string_view name);

/* The names of the sub-keys, sorted by their names ignoring ASCII case. */
int ListSubKeys(const Key &key, std::vector<std::string> &names);

/* Deletes a sub-key and everything below it; a missing one is no error. */
int DeleteSubKey(Key &parent, std::string_view name);

/* Names compare ignoring the case of ASCII letters outside kanji. */
std::string FoldName(std::string_view name);

}  // namespace qelreg

#endif
