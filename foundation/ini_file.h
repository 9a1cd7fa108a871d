// INIFILE: an INI text held in memory. The whole file is read once, queried and edited in memory,
// and written back when it was changed. A file stored scrambled is recognised on loading (its first
// byte has bit 7 set) and descrambled in memory; it is scrambled again when saved. Scrambling only
// keeps the text from being read at a glance; it protects nothing.
//
// Text rules: lines end at '\n' (a '\r' before it and other trailing white space are ignored);
// leading white space is ignored; ';' starts a comment line; "[name]" starts a section (the name is
// everything up to the first ']', untrimmed; a header without ']' leaves every section); other lines
// are key = value. Names compare without regard to ASCII case. Keys before the first header belong
// to the section with the empty name. The first matching key wins.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/file_access.h"
#include "foundation/ref_counted.h"

// Files of this size or more are not loaded, and edits never grow a text to it.
inline constexpr std::uint32_t INIFILE_MAX_SIZE = 60000;
// Room kept free in an editable text.
inline constexpr std::uint32_t INIFILE_SLACK = 10000;

// Reference-counted: the last Release saves a changed text, then frees everything.
class INIFILE : public REFCOUNTED_OBJECT {
 public:
  // The path the text was loaded from; null when nothing was loaded.
  virtual const char* GetPath() const = 0;
  // Lets a read-only instance change its text in memory; such changes are never saved.
  virtual void AllowWrites() = 0;
  // Writes a changed text back: into a new file beside the old one, made durable, then moved over
  // the old one, so a failed save leaves the old file as it was. True when nothing was to be done.
  virtual bool Save() = 0;
  virtual bool IsScrambled() const = 0;
  // Refused on a read-only instance; a change marks the text changed.
  virtual bool SetScrambled(bool scrambled) = 0;
  // False when the key is absent. True without copying when the buffer is null or size 0; else the
  // value cut to size - 1 characters and terminated.
  virtual bool ReadString(const char* section, const char* key, char* buffer, std::uint32_t size) = 0;
  virtual bool ReadInt(const char* section, const char* key, std::int32_t* value) = 0;
  // Sets key = value in the section (added when absent). False on a read-only instance, when the
  // text would reach INIFILE_MAX_SIZE, or when a name or the value holds a line break.
  virtual bool WriteString(const char* section, const char* key, const char* value) = 0;
  virtual bool WriteInt(const char* section, const char* key, std::int32_t value) = 0;
  // Removes the key's whole line; false when absent.
  virtual bool DeleteKey(const char* section, const char* key) = 0;
  ~INIFILE() override = default;
};

// A read-only INIFILE of the file; null when it cannot be opened or read, or is too large.
INIFILE* OpenIniFileReadOnly(const char* path);
// An INIFILE over an open file (the file is released in every case); read-only or editable. Null
// when the text could not be loaded.
INIFILE* OpenIniFile(const char* path, FILEHANDLE* file, bool readOnly);

// The symmetric, length-preserving scrambler of INI texts: applying it twice restores the text.
// The first byte of a scrambled ASCII text has bit 7 set.
void ScrambleIniText(char* text, std::uint32_t length);
