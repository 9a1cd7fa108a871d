/*
 * Loads an INI text whole into one string, answers each lookup by scanning that string afresh, and
 * writes it back through a temporary file. No parsed index is kept, so edits leave comments, blank
 * lines and the order of other lines alone, and a lookup's offsets hold only until the text next
 * changes. Both open functions load through the constructor, and a non-empty path afterwards marks
 * success. Edits set a changed mark that Save() acts on, also from the destructor; a read-only
 * text never gets that mark.
 */
#include "foundation/ini_file.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "foundation/debug_log.h"
#include "foundation/format.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Bytes outside a to z pass unchanged, so non-ASCII letters in names must match byte for byte.
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Upper(a[i]) != Upper(b[i])) return false;
  return true;
}

// The result is a view into the caller's characters, not a copy; FindKey() relies on this to turn
// a value's pointer back into an offset.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// A UTF-8 byte-order mark starts a plain text, though its first byte has bit 7 set.
bool StartsWithBom(const std::string& text) {
  return text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
         static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF;
}

// Where the lines begin: after a byte-order mark, which belongs to no line.
std::size_t TextStart(const std::string& text) { return StartsWithBom(text) ? 3 : 0; }

// Byte offsets into the searched text. The line and value fields have meaning only when found is
// true; insertAt is for a key that is missing from a section that exists.
struct KeyLocation {
  bool found = false;
  std::size_t lineStart = 0, lineEnd = 0;  // lineEnd is past the line's '\n'
  std::size_t valueStart = 0, valueEnd = 0;
  bool sectionFound = false;
  std::size_t insertAt = 0;  // start of the first header after the section, or the text's end
};

// Scans line by line and stops at the first match. A section that appears twice is searched in
// both places, but insertAt stays at the end of its first block.
KeyLocation FindKey(const std::string& text, std::string_view section, std::string_view key) {
  KeyLocation at;
  bool inSection = section.empty();  // keys before the first header have the empty section name
  bool insertSet = false;
  if (inSection) at.sectionFound = true;
  std::size_t pos = TextStart(text);
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string::npos ? text.size() : nl;
    std::size_t next = nl == std::string::npos ? text.size() : nl + 1;
    std::string_view line(text.data() + pos, end - pos);
    std::string_view trimmed = Trim(line);
    if (!trimmed.empty() && trimmed[0] == '[') {
      if (inSection && !insertSet) {
        at.insertAt = pos;
        insertSet = true;
      }
      // For "[Boot]" close is 5, so substr(1, 4) gives "Boot". Any other header ends the section
      // here.
      std::size_t close = trimmed.find(']');
      inSection = close != std::string_view::npos && SameName(trimmed.substr(1, close - 1), section);
      if (inSection) at.sectionFound = true;
    } else if (inSection && !trimmed.empty() && trimmed[0] != ';') {
      std::size_t eq = trimmed.find('=');
      if (eq != std::string_view::npos && SameName(Trim(trimmed.substr(0, eq)), key)) {
        // The line's end is already trimmed, so only the front is left to do. An empty value gives
        // valueStart equal to valueEnd.
        std::string_view value = trimmed.substr(eq + 1);
        while (!value.empty() && IsBlank(value.front())) value.remove_prefix(1);
        at.found = true;
        at.lineStart = pos;
        at.lineEnd = next;
        at.valueStart = static_cast<std::size_t>(value.data() - text.data());
        at.valueEnd = at.valueStart + value.size();
        return at;
      }
    }
    pos = next;
  }
  // No header followed the section, so it runs to the end of the text.
  if (inSection && !insertSet) at.insertAt = text.size();
  return at;
}

class _INIFILE : public INIFILE {
 public:
  _INIFILE(const char* path, FILEHANDLE* file, bool readOnly) : readOnly_(readOnly) {
    if (file) {
      Load(path, file);
      file->Release();
    }
  }
  ~_INIFILE() override {
    if (dirty_) Save();
  }

  const char* GetPath() const override { return path_.empty() ? nullptr : path_.c_str(); }
  void AllowWrites() override { writesAllowed_ = true; }
  bool IsValid() const { return !path_.empty(); }

  bool Save() override {
    if (!dirty_) return true;
    if (path_.empty()) return false;
    // Scrambling works on a copy, because text_ must stay plain for later lookups.
    std::string bytes = text_;
    if (scrambled_) ScrambleIniText(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    // The new text goes into a file of its own beside the old one; only a complete, durable copy
    // replaces the old file.
    std::string temp;
    FILEHANDLE* file = nullptr;
    // The process id keeps two processes from picking the same name; the attempt number moves on
    // to another name when creating one fails.
    for (int attempt = 0; attempt < 100 && !file; ++attempt) {
      temp = zk::Format("%s.~%u-%d.tmp", path_, static_cast<unsigned>(getpid()), attempt);
      file = FileSysCreate(temp.c_str());
    }
    if (!file) {
      DbgPrint("INIFILE::Save()\r\n  cannot create %s\r\n", temp);
      return false;
    }
    std::uint32_t written = 0;
    // The flush comes before the replace, so the old file is not given up for data that has yet to
    // reach the disk.
    bool ok = file->Write(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &written) && file->Flush();
    file->Release();
    ok = ok && FileSysReplace(temp.c_str(), path_.c_str());
    if (!ok) {
      FileSysDelete(temp.c_str());
      DbgPrint("INIFILE::Save()\r\n  cannot write %s\r\n", path_);
      return false;
    }
    // Cleared only after the replace succeeded; after a failure the text still counts as changed
    // and a later Save() tries again.
    dirty_ = false;
    return true;
  }

  bool IsScrambled() const override { return scrambled_; }
  bool SetScrambled(bool scrambled) override {
    // Tests readOnly_ rather than CanChange(): scrambling affects only saved bytes, and a
    // read-only text is never saved.
    if (readOnly_) return false;
    if (scrambled != scrambled_) {
      scrambled_ = scrambled;
      dirty_ = true;
    }
    return true;
  }

  bool ReadString(const char* section, const char* key, char* buffer, std::uint32_t size) override {
    KeyLocation at = FindKey(text_, section ? section : "", key ? key : "");
    if (!at.found) return false;
    if (!buffer || size == 0) return true;
    // size is at least 1 here, so size - 1 cannot wrap. With size 4, "hello" is returned as "hel".
    std::size_t n = std::min<std::size_t>(at.valueEnd - at.valueStart, size - 1);
    std::memcpy(buffer, text_.data() + at.valueStart, n);
    buffer[n] = '\0';
    return true;
  }

  bool ReadInt(const char* section, const char* key, std::int32_t* value) override {
    char text[40];
    // An absent key leaves *value untouched, while a value without a leading number gives 0 and
    // true.
    if (!ReadString(section, key, text, sizeof text)) return false;
    // A decimal number as atol reads it: leading blanks, a sign, digits; anything else ends it.
    // Values beyond 32 bits stop at the nearest limit.
    long long v = std::strtoll(text, nullptr, 10);
    if (v > INT32_MAX) v = INT32_MAX;
    if (v < INT32_MIN) v = INT32_MIN;
    if (value) *value = static_cast<std::int32_t>(v);
    return true;
  }

  bool WriteString(const char* section, const char* key, const char* value) override {
    if (!CanChange()) return false;
    std::string_view s = section ? section : "";
    // Key and value are trimmed as FindKey() trims them, so what is written reads back the same.
    // The section name is not, since headers are compared untrimmed.
    std::string_view k = Trim(key ? key : "");
    std::string_view v = Trim(value ? value : "");
    // A line break would add lines of its own and change the file's structure.
    if (HasLineBreak(s) || HasLineBreak(k) || HasLineBreak(v)) return false;
    std::string line;
    line.reserve(k.size() + v.size() + 3);
    line.append(k).append("=").append(v).append("\r\n");
    // Reckons with the longest case, a new section: "\r\n[" and "]\r\n" take 6 characters, "=" and
    // the line end 3, together 9. It runs before any edit, so a refusal leaves the text as it was.
    if (!MakeRoom(text_.size() + s.size() + k.size() + v.size() + 9)) return false;

    KeyLocation at = FindKey(text_, s, k);
    if (at.found) {
      // The whole line is replaced, including the key's spelling and spacing: "Name = a" becomes
      // "NAME=b" when written as NAME.
      text_.replace(at.lineStart, at.lineEnd - at.lineStart, line);
    } else if (!at.sectionFound) {
      text_.append("\r\n[").append(s).append("]\r\n").append(line);
    } else {
      const std::size_t start = TextStart(text_);
      // Steps back over blank lines so the new key joins the section's last line. In
      // "[a]\r\nx=1\r\n\r\n[b]" insertAt is 12, p stops at 8, and the line goes in at 10, before
      // the blank line.
      std::size_t p = at.insertAt;
      while (p > start && IsBlank(text_[p - 1])) --p;
      // Only blanks, if anything, precede the first header, so there is no line to follow.
      if (p == start) {
        text_.insert(start, line);
      } else {
        std::size_t nl = text_.find('\n', p);
        if (nl == std::string::npos) {
          // The section's last line has no line end: end it first, so the new line stands alone.
          text_.insert(p, "\r\n" + line);
        } else {
          text_.insert(nl + 1, line);
        }
      }
    }
    MarkChanged();
    return true;
  }

  bool WriteInt(const char* section, const char* key, std::int32_t value) override {
    // "%ld" is a 32-bit conversion in this formatter, which fits the argument.
    return WriteString(section, key, zk::Format("%ld", value).c_str());
  }

  bool DeleteKey(const char* section, const char* key) override {
    if (!CanChange()) return false;
    KeyLocation at = FindKey(text_, section ? section : "", Trim(key ? key : ""));
    if (!at.found) return false;
    // Only the first match goes; a later duplicate of the key then becomes the one that is read.
    text_.erase(at.lineStart, at.lineEnd - at.lineStart);
    MarkChanged();
    return true;
  }

 private:
  void Load(const char* path, FILEHANDLE* file) {
    std::uint64_t size = file->GetSize();
    if (size >= INIFILE_MAX_SIZE || !path) return;
    std::string text(static_cast<std::size_t>(size), '\0');
    std::uint32_t got = 0;
    // The handle may stand anywhere, so reading starts from 0, and a short read counts as failure.
    if (!file->SetPosition(0) || !file->Read(text.data(), static_cast<std::uint32_t>(size), &got) || got != size)
      return;
    if (!text.empty() && (static_cast<unsigned char>(text[0]) & 0x80) && !StartsWithBom(text)) {
      scrambled_ = true;
      ScrambleIniText(text.data(), static_cast<std::uint32_t>(text.size()));
    }
    text_ = std::move(text);
    capacity_ = static_cast<std::uint32_t>(size) + (readOnly_ ? 0 : INIFILE_SLACK);
    // Set last, because IsValid() takes a non-empty path as proof that the load went through.
    path_ = path;
  }

  bool CanChange() const { return !readOnly_ || writesAllowed_; }
  void MarkChanged() {
    // Changes that writes-allowed made to a read-only text stay in memory.
    if (!readOnly_) dirty_ = true;
  }
  bool MakeRoom(std::size_t needed) {
    if (needed <= capacity_) return true;
    if (needed >= INIFILE_MAX_SIZE) return false;
    capacity_ = static_cast<std::uint32_t>(needed) + INIFILE_SLACK;
    return true;
  }

  std::string path_;
  // Held descrambled, with any byte-order mark still in front.
  std::string text_;
  std::uint32_t capacity_ = 0;
  bool scrambled_ = false;
  bool readOnly_;
  bool writesAllowed_ = false;
  bool dirty_ = false;
};

}  // namespace

// The keystream depends only on the position, not on the text, so the same call scrambles and
// restores. Changing a constant would make files already scrambled unreadable.
void ScrambleIniText(char* text, std::uint32_t length) {
  // A keystream from a fixed state, XORed over the text. Its first byte is chosen so that a
  // scrambled ASCII text starts with bit 7 set but never with the byte-order mark's 0xEF.
  std::uint32_t state = 0x2F6B1D35u;
  for (std::uint32_t i = 0; i < length; ++i) {
    std::uint8_t k;
    if (i == 0) {
      // For example '[' is 0x5B, and 0x5B ^ 0xEE is 0xB5, which has bit 7 set, the sign Load()
      // looks for.
      k = 0xEE;
    } else {
      state = state * 1664525u + 1013904223u;
      // Takes the top byte, as the low bits of such a generator repeat after few steps.
      k = static_cast<std::uint8_t>(state >> 24);
    }
    text[i] = static_cast<char>(static_cast<std::uint8_t>(text[i]) ^ k);
  }
}

INIFILE* OpenIniFile(const char* path, FILEHANDLE* file, bool readOnly) {
  _INIFILE* ini = new _INIFILE(path, file, readOnly);
  if (!ini) {
    if (file) file->Release();
    return nullptr;
  }
  if (!ini->IsValid()) {
    // Nothing was loaded, so the text is not marked changed and this release writes no file.
    ini->Release();
    return nullptr;
  }
  return ini;
}

INIFILE* OpenIniFileReadOnly(const char* path) {
  FILEHANDLE* file = FileSysOpenReadOnly(path);
  if (!file) return nullptr;
  return OpenIniFile(path, file, true);
}
