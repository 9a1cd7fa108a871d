// The run-time control file ZKSTGWLL.RTC beside the server program: an INI text, stored plain or
// in the INI reader's scrambled form, that names the registry key of the installation, carries the
// product texts and switches edition features on and off. The program only reads it.
//
// Every part of the server reads its edition settings through GetFeatureInt and GetFeatureString.
// Until the file is opened, and when opening failed, they answer their defaults.
#pragma once

#include <cstdint>
#include <string>

// The file's name beside the program.
inline constexpr const char* RTC_FILE_NAME = "ZKSTGWLL.RTC";
// Room of the path buffer, with its NUL.
inline constexpr std::size_t RTC_PATH_SIZE = 300;
// Longest FileKey compared.
inline constexpr std::size_t RTC_FILE_KEY_LENGTH = 50;

// Results of OpenRunTimeControl.
inline constexpr int RTC_OPENED = 0;
inline constexpr int RTC_CANNOT_OPEN = 1;
inline constexpr int RTC_DAMAGED = 2;

// The integrity key this build expects in the file's FileKey (a setting of the build).
const char* RunTimeControlFileKey();

// Opens the control file at path with its extension replaced by ".rtc" (a file named with ".RTC"
// serves as well) and keeps it for the process, in place of one opened before. With an expected
// key, the file's FileKey (before the first section header) must equal it without regard to case.
// RTC_OPENED, RTC_CANNOT_OPEN (also for a path too long for the path buffer) or RTC_DAMAGED (no
// FileKey or another one); outPath, when given, receives the path as opened.
int OpenRunTimeControl(const char* path, const char* expectedKey, std::string* outPath);
// Drops the kept file; later reads answer their defaults.
void CloseRunTimeControl();

// The integer value of section/key (a null section means "Features"); the default when there is
// no control file or the key cannot be read.
std::int32_t GetFeatureInt(const char* section, const char* key, std::int32_t defaultValue);
// Fills buffer with section/key's value, else with the default text (empty when null), cut to
// length - 1 characters and always ended. Does nothing with no buffer or length 0.
void GetFeatureString(const char* section, const char* key, const char* defaultText, char* buffer,
                      std::uint32_t length);
// The same into a string, read through a buffer of the given size.
std::string GetFeatureText(const char* section, const char* key, const char* defaultText, std::uint32_t size);

// The folder of the running program, without a trailing slash.
std::string ProgramDirectory();
