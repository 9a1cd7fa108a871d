// Console messages: ASCII fields joined by vertical bars between angle brackets, sent with a
// closing NUL. There is no escaping: a field never holds a bracket or a bar.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

// Received datagrams are read into this many bytes; a datagram that fills them is not served.
inline constexpr std::size_t CONSOLE_DATAGRAM_MAX = 2048;

// Message types.
inline constexpr long MSG_ACK = 1;
inline constexpr long MSG_HELLO = 2;
inline constexpr long MSG_SYSTEM_INFO = 3;
inline constexpr long MSG_SCRIPT = 4;
inline constexpr long MSG_ACTION = 5;
inline constexpr long MSG_VOLUME_INFO = 6;
inline constexpr long MSG_SET_PERIOD = 7;
inline constexpr long MSG_CLIENT_TYPE = 8;
inline constexpr long RESULT_SUCCESS = 20;
inline constexpr long RESULT_FAILURE = 21;
inline constexpr long MSG_RESET = 30;
inline constexpr long MSG_HELLO_REPLY = 31;
inline constexpr long MSG_SYSTEM_INFO_READY = 32;
inline constexpr long MSG_VOLINFO_READY = 33;
inline constexpr long MSG_CLIENT_TYPE_REPLY = 34;
inline constexpr long MSG_FILE_REQUEST = 40;
inline constexpr long MSG_TRANSFER_STATUS = 41;

// The agent's own ids: the hello reply and the reset announcement.
inline constexpr long HELLO_ID = 99;
inline constexpr long RESET_ID = 100;

// "<f0|f1|...>".
std::string ComposeMessage(std::initializer_list<std::string_view> fields);
std::string ComposeMessage(long id, long type);
std::string ComposeMessage(long id, long type, long value);

// The non-empty pieces between brackets and bars; true when there is at least one.
bool SplitMessage(std::string_view text, std::vector<std::string>* fields);
// A decimal field read as the C library's atol reads it: leading blanks, a sign, digits; 0 for none.
long FieldNumber(std::string_view field);
// The text as it may be logged: the password field (field 4) of an action message becomes "****".
std::string MaskForLog(std::string_view text);
