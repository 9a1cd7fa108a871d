// The registry calls over the root files: every call reads the root file anew (so that other
// processes' changes are seen), and every change takes the root's writers' lock, reads, changes
// and replaces the file. One mutex keeps the calls of this process in turn.
#include "platform/registry/registry.h"

#include <atomic>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <set>

#include "platform/registry/registry_file.h"
#include "platform/registry/registry_tree.h"

using zk::registry::KEY_NODE;
using zk::registry::ROOT;
using zk::registry::TREE;
using zk::registry::VALUE;

// An open key is only a place to look: it holds names, not a node, because each call builds its
// own tree from the file. The key can therefore vanish from the file while its handle stays open.
struct REG_KEY_HANDLE {
  ROOT root;
  bool predefined;
  std::string file;               // the root file as it was named when the key was opened
  std::vector<std::string> path;  // from the root
  REGSAM access;
};

namespace {

// The file name stays empty in both roots, since Resolve asks RootFilePath for it on each call.
// The empty path stands for the root node itself.
REG_KEY_HANDLE g_userRoot{ROOT::User, true, {}, {}, KEY_ALL_ACCESS};
REG_KEY_HANDLE g_machineRoot{ROOT::Machine, true, {}, {}, KEY_ALL_ACCESS};

std::mutex g_mutex;
// Guarded by g_mutex. A handle is looked up here by its address before it is dereferenced, so a
// closed key gives ERROR_INVALID_HANDLE instead of a read of freed memory.
std::set<HKEY> g_openKeys;  // keys handed out and not yet closed
// Atomic because RegSetMachineRootReadOnly stores it without taking g_mutex.
std::atomic<bool> g_machineReadOnly{false};

constexpr REGSAM kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY;

// What a call works on: the root file, the key's path and the rights it was opened with.
struct TARGET {
  ROOT root;
  std::string file;
  // Points into the handle, so a TARGET must not outlive the Call it was resolved in; the mutex
  // held there keeps RegCloseKey from deleting the handle meanwhile.
  const std::vector<std::string>* path;
  REGSAM access;
};

bool Known(HKEY key) { return key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE || g_openKeys.count(key); }

// Must run under g_mutex, as it reads g_openKeys and the handle. On failure the target is left
// unfilled.
LSTATUS Resolve(HKEY key, TARGET* t) {
  if (!key || !Known(key)) return ERROR_INVALID_HANDLE;
  t->root = key->root;
  t->file = key->predefined ? zk::registry::RootFilePath(key->root) : key->file;
  t->path = &key->path;
  t->access = key->access;
  return ERROR_SUCCESS;
}

bool RootReadOnly(ROOT root) { return root == ROOT::Machine && g_machineReadOnly.load(); }

// The rights check of a change on the key itself.
LSTATUS MayChange(const TARGET& t, REGSAM right) {
  if (RootReadOnly(t.root) || !(t.access & right)) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

std::vector<std::string> Join(const std::vector<std::string>& base, const std::vector<std::string>& more) {
  std::vector<std::string> all = base;
  all.insert(all.end(), more.begin(), more.end());
  return all;
}

HKEY NewHandle(const TARGET& t, std::vector<std::string> path, REGSAM access) {
  // The unique_ptr keeps ownership until the insert has succeeded, so running out of memory there
  // does not leak the handle. After release, RegCloseKey is what deletes it.
  auto h = std::make_unique<REG_KEY_HANDLE>(REG_KEY_HANDLE{t.root, false, t.file, std::move(path), access});
  g_openKeys.insert(h.get());
  return h.release();
}

// Runs one registry call under the process's mutex; memory exhaustion becomes a result code.
template <class F>
LSTATUS Call(F&& body) {
  try {
    // The mutex is not recursive: a body that called one of the public Reg functions would lock it
    // a second time. Only the helpers above may be used inside.
    std::lock_guard<std::mutex> lock(g_mutex);
    return body();
  } catch (const std::bad_alloc&) {
    return ERROR_OUTOFMEMORY;
  }
}

// Reads the root and finds the key, for the calls that only read.
LSTATUS LoadKey(const TARGET& t, TREE* tree, KEY_NODE** node) {
  LSTATUS r = zk::registry::LoadRoot(t.file, tree);
  if (r != ERROR_SUCCESS) return r;
  *node = tree->Find(*t.path);
  // The handle was valid when opened, so a missing path means the key was deleted since, perhaps
  // by another process. That is kept apart from ERROR_FILE_NOT_FOUND, which concerns the subkey or
  // value asked for.
  return *node ? ERROR_SUCCESS : ERROR_KEY_DELETED;
}

// Resolves the key, checks the right it was opened with, reads the root and finds the key.
LSTATUS ReadKey(HKEY key, REGSAM right, TREE* tree, KEY_NODE** node) {
  TARGET t;
  LSTATUS r = Resolve(key, &t);
  if (r != ERROR_SUCCESS) return r;
  if (!(t.access & right)) return ERROR_ACCESS_DENIED;
  return LoadKey(t, tree, node);
}

// Locks the root, reads it, lets change() alter the key and writes the root back when change()
// answers ERROR_SUCCESS and says that something changed.
template <class F>
LSTATUS ChangeKey(const TARGET& t, F&& change) {
  zk::registry::ROOT_WRITE_LOCK lock;
  // The lock comes before the read. Were the tree read first, another writer could save in between
  // and its change would be overwritten by the older tree.
  LSTATUS r = lock.Acquire(t.file);
  if (r != ERROR_SUCCESS) return r;
  TREE tree;
  r = zk::registry::LoadRoot(t.file, &tree);
  if (r != ERROR_SUCCESS) return r;
  bool changed = false;
  r = change(tree, &changed);
  // An error from change() drops the altered tree with no write, so a callback may fail halfway
  // without harming the file.
  if (r == ERROR_SUCCESS && changed) r = zk::registry::SaveRoot(t.file, tree);
  return r;
}

// A change of the values of the key itself.
template <class F>
LSTATUS ChangeValues(HKEY key, F&& change) {
  TARGET t;
  LSTATUS r = Resolve(key, &t);
  if (r != ERROR_SUCCESS) return r;
  // Rights are checked before the lock is taken and the file read, so a refused change costs no
  // file access.
  r = MayChange(t, KEY_SET_VALUE);
  if (r != ERROR_SUCCESS) return r;
  return ChangeKey(t, [&](TREE& tree, bool* changed) -> LSTATUS {
    KEY_NODE* node = tree.Find(*t.path);
    return node ? change(*node, changed) : ERROR_KEY_DELETED;
  });
}

// Copies a name out as the enumeration calls do.
LSTATUS CopyName(const std::string& name, char* out, std::uint32_t* size) {
  if (!out || !size) return ERROR_INVALID_PARAMETER;
  // The buffer must hold the NUL, but the size reported leaves it out: "Settings" needs 9 bytes,
  // and with 8 the call fails and sets *size to 8. A caller that tries again must add one.
  if (name.size() + 1 > *size) {
    *size = static_cast<std::uint32_t>(name.size());
    return ERROR_MORE_DATA;
  }
  std::memcpy(out, name.data(), name.size());
  out[name.size()] = '\0';
  *size = static_cast<std::uint32_t>(name.size());
  return ERROR_SUCCESS;
}

// Copies a value's data out as RegQueryValueEx does: texts with their NUL.
LSTATUS CopyData(const VALUE& v, std::uint32_t* type, void* data, std::uint32_t* size) {
  if (data && !size) return ERROR_INVALID_PARAMETER;
  if (type) *type = v.type;
  // Texts are stored without their NUL, so "abc" is held as 3 bytes and needs 4 here; the other
  // types need just their stored size.
  std::size_t needed = v.data.size() + (v.type == REG_SZ ? 1 : 0);
  // With neither buffer nor size the caller wants only the type, or to know that the value exists.
  if (!size) return ERROR_SUCCESS;
  if (!data) {
    *size = static_cast<std::uint32_t>(needed);
    return ERROR_SUCCESS;
  }
  if (needed > *size) {
    *size = static_cast<std::uint32_t>(needed);
    return ERROR_MORE_DATA;
  }
  std::memcpy(data, v.data.data(), v.data.size());
  if (v.type == REG_SZ) static_cast<char*>(data)[v.data.size()] = '\0';
  *size = static_cast<std::uint32_t>(needed);
  return ERROR_SUCCESS;
}

// A null name becomes an empty one, which means the key itself for a path and the default value
// for a value name.
std::string_view NameOf(const char* name) { return name ? std::string_view(name) : std::string_view(); }

}  // namespace

HKEY const HKEY_CURRENT_USER = &g_userRoot;
HKEY const HKEY_LOCAL_MACHINE = &g_machineRoot;

void RegSetMachineRootReadOnly(bool readOnly) { g_machineReadOnly.store(readOnly); }

LSTATUS RegOpenKeyEx(HKEY key, const char* subKey, std::uint32_t /*options*/, REGSAM access, HKEY* result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  return Call([&]() -> LSTATUS {
    TARGET t;
    LSTATUS r = Resolve(key, &t);
    if (r != ERROR_SUCCESS) return r;
    auto parts = zk::registry::SplitKeyPath(NameOf(subKey));
    if (!parts) return ERROR_INVALID_PARAMETER;
    // The rights asked for are tested, not those of the parent handle: KEY_READ (0x20019) shares
    // no bit with kWriteRights (0x6) and passes, while KEY_ALL_ACCESS (0xF003F) is refused.
    if (RootReadOnly(t.root) && (access & kWriteRights)) return ERROR_ACCESS_DENIED;
    TREE tree;
    KEY_NODE* node = nullptr;
    // Finding the parent first lets a deleted parent answer ERROR_KEY_DELETED, and only a missing
    // subkey ERROR_FILE_NOT_FOUND.
    r = LoadKey(t, &tree, &node);
    if (r != ERROR_SUCCESS) return r;
    auto path = Join(*t.path, *parts);
    if (!tree.Find(path)) return ERROR_FILE_NOT_FOUND;
    *result = NewHandle(t, std::move(path), access);
    return ERROR_SUCCESS;
  });
}

LSTATUS RegCreateKeyEx(HKEY key, const char* subKey, std::uint32_t /*options*/, REGSAM access, HKEY* result,
                       std::uint32_t* disposition) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  return Call([&]() -> LSTATUS {
    TARGET t;
    LSTATUS r = Resolve(key, &t);
    if (r != ERROR_SUCCESS) return r;
    auto parts = zk::registry::SplitKeyPath(NameOf(subKey));
    if (!parts) return ERROR_INVALID_PARAMETER;
    auto path = Join(*t.path, *parts);
    // The limit applies to the whole path from the root, so a short subKey below a deep key can
    // still be refused.
    if (path.size() > zk::registry::kMaxKeyDepth) return ERROR_INVALID_PARAMETER;
    if (RootReadOnly(t.root) && (access & kWriteRights)) return ERROR_ACCESS_DENIED;
    bool created = false;
    if (RootReadOnly(t.root)) {
      // Nothing may be made here: an existing key opens for reading, anything else is refused.
      TREE tree;
      KEY_NODE* node = nullptr;
      r = LoadKey(t, &tree, &node);
      if (r != ERROR_SUCCESS) return r;
      if (!tree.Find(path)) return ERROR_ACCESS_DENIED;
    } else {
      r = ChangeKey(t, [&](TREE& tree, bool* changed) -> LSTATUS {
        if (!tree.Find(*t.path)) return ERROR_KEY_DELETED;
        // This test comes before the rights check, so a handle without KEY_CREATE_SUB_KEY can
        // still open a key that exists. As changed stays false, the file is not rewritten. An
        // empty subKey also ends here, its path being that of the parent.
        if (tree.Find(path)) return ERROR_SUCCESS;
        if (!(t.access & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
        tree.Make(path, &created);
        *changed = created;
        return ERROR_SUCCESS;
      });
      if (r != ERROR_SUCCESS) return r;
    }
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *result = NewHandle(t, std::move(path), access);
    return ERROR_SUCCESS;
  });
}

LSTATUS RegCloseKey(HKEY key) {
  return Call([&]() -> LSTATUS {
    if (key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE) return ERROR_SUCCESS;
    // The erase compares addresses only, so closing a key twice is answered with an error before
    // anything is dereferenced or deleted.
    if (!key || !g_openKeys.erase(key)) return ERROR_INVALID_HANDLE;
    delete key;
    return ERROR_SUCCESS;
  });
}

LSTATUS RegQueryValueEx(HKEY key, const char* name, std::uint32_t* type, void* data, std::uint32_t* size) {
  return Call([&]() -> LSTATUS {
    TREE tree;
    KEY_NODE* node = nullptr;
    LSTATUS r = ReadKey(key, KEY_QUERY_VALUE, &tree, &node);
    if (r != ERROR_SUCCESS) return r;
    const VALUE* v = node->FindValue(NameOf(name));
    if (!v) return ERROR_FILE_NOT_FOUND;
    // The value lies inside the local tree, so its data must be copied out before this body
    // returns.
    return CopyData(*v, type, data, size);
  });
}

LSTATUS RegSetValueEx(HKEY key, const char* name, std::uint32_t type, const void* data, std::uint32_t size) {
  return Call([&]() -> LSTATUS {
    std::string_view valueName = NameOf(name);
    // Null data is accepted only with size 0, which stores an empty text or binary value.
    if (valueName.size() > zk::registry::kMaxValueNameLength || (!data && size)) return ERROR_INVALID_PARAMETER;
    std::string_view bytes(static_cast<const char*>(data), data ? size : 0);
    if (type == REG_SZ) {
      // Without a NUL, find gives npos and substr keeps all size bytes; the four bytes "ab", NUL,
      // "c" are stored as "ab".
      bytes = bytes.substr(0, bytes.find('\0'));
    } else if (type == REG_DWORD) {
      if (size != 4) return ERROR_INVALID_PARAMETER;
    } else if (type != REG_BINARY) {
      return ERROR_INVALID_PARAMETER;
    }
    return ChangeValues(key, [&](KEY_NODE& node, bool* changed) -> LSTATUS {
      VALUE* v = node.FindValue(valueName);
      if (!v) {
        node.values.push_back(VALUE{std::string(valueName), type, std::string(bytes)});
      } else {
        if (v->type == type && v->data == bytes) return ERROR_SUCCESS;  // nothing to write
        // An existing value is altered in place, even when its type changes, so it keeps its
        // position in the enumeration.
        v->type = type;
        v->data.assign(bytes);
      }
      *changed = true;
      return ERROR_SUCCESS;
    });
  });
}

LSTATUS RegDeleteValue(HKEY key, const char* name) {
  return Call([&]() -> LSTATUS {
    return ChangeValues(key, [&](KEY_NODE& node, bool* changed) -> LSTATUS {
      VALUE* v = node.FindValue(NameOf(name));
      if (!v) return ERROR_FILE_NOT_FOUND;
      // FindValue answers a pointer into the vector, and the subtraction turns it into an index:
      // the third value gives 2. The erase leaves v unusable.
      node.values.erase(node.values.begin() + (v - node.values.data()));
      *changed = true;
      return ERROR_SUCCESS;
    });
  });
}

LSTATUS RegDeleteKey(HKEY key, const char* subKey) {
  return Call([&]() -> LSTATUS {
    TARGET t;
    LSTATUS r = Resolve(key, &t);
    if (r != ERROR_SUCCESS) return r;
    auto parts = zk::registry::SplitKeyPath(NameOf(subKey));
    // An empty path would name the open key itself, which cannot be deleted this way. The check
    // also ensures that path has a last component to cut off below.
    if (!parts || parts->empty()) return ERROR_INVALID_PARAMETER;
    // Either write right is enough here, unlike ChangeValues, which insists on KEY_SET_VALUE.
    if (RootReadOnly(t.root) || !(t.access & kWriteRights)) return ERROR_ACCESS_DENIED;
    auto path = Join(*t.path, *parts);
    return ChangeKey(t, [&](TREE& tree, bool* changed) -> LSTATUS {
      if (!tree.Find(*t.path)) return ERROR_KEY_DELETED;
      KEY_NODE* victim = tree.Find(path);
      if (!victim) return ERROR_FILE_NOT_FOUND;
      // A branch has to be deleted from its leaves upwards; the victim's own values do not stand
      // in the way.
      if (!victim->subkeys.empty()) return ERROR_ACCESS_DENIED;
      std::vector<std::string> parentPath(path.begin(), path.end() - 1);
      // The parent needs no null check, since the victim was just found beneath it.
      tree.Find(parentPath)->subkeys.erase(path.back());
      *changed = true;
      return ERROR_SUCCESS;
    });
  });
}

LSTATUS RegEnumKeyEx(HKEY key, std::uint32_t index, char* name, std::uint32_t* nameSize) {
  return Call([&]() -> LSTATUS {
    TREE tree;
    KEY_NODE* node = nullptr;
    LSTATUS r = ReadKey(key, KEY_ENUMERATE_SUB_KEYS, &tree, &node);
    if (r != ERROR_SUCCESS) return r;
    // The index counts in the file as it is now. After subkey 0 is deleted the next one becomes 0,
    // so a loop that deletes as it goes should keep asking for index 0.
    if (index >= node->subkeys.size()) return ERROR_NO_MORE_ITEMS;
    return CopyName(std::next(node->subkeys.begin(), index)->first, name, nameSize);
  });
}

LSTATUS RegEnumValue(HKEY key, std::uint32_t index, char* name, std::uint32_t* nameSize, std::uint32_t* type,
                     void* data, std::uint32_t* dataSize) {
  return Call([&]() -> LSTATUS {
    TREE tree;
    KEY_NODE* node = nullptr;
    LSTATUS r = ReadKey(key, KEY_QUERY_VALUE, &tree, &node);
    if (r != ERROR_SUCCESS) return r;
    if (index >= node->values.size()) return ERROR_NO_MORE_ITEMS;
    const VALUE& v = node->values[index];
    // The name goes first: if it does not fit, type and data stay untouched, whereas data that
    // does not fit is reported after the name has already been written.
    r = CopyName(v.name, name, nameSize);
    if (r != ERROR_SUCCESS) return r;
    return CopyData(v, type, data, dataSize);
  });
}
