/*
 * Builds the console's bracketed messages, takes them apart again and hides the password of an
 * action message before it is logged. The numeric overloads turn their values into text and hand
 * them to the list version. SplitMessage goes the other way and drops empty pieces, so a field's
 * index counts non-empty pieces only; MaskForLog depends on that same count.
 */
#include "agent/console_message.h"

#include <cctype>
#include <climits>

namespace {

bool IsDelimiter(char c) { return c == '<' || c == '>' || c == '|'; }

}  // namespace

std::string ComposeMessage(std::initializer_list<std::string_view> fields) {
  std::string text = "<";
  bool first = true;
  for (auto f : fields) {
    if (!first) text += '|';
    text += f;
    first = false;
  }
  text += '>';
  return text;
}

std::string ComposeMessage(long id, long type) {
  return ComposeMessage({std::to_string(id), std::to_string(type)});
}

std::string ComposeMessage(long id, long type, long value) {
  return ComposeMessage({std::to_string(id), std::to_string(type), std::to_string(value)});
}

bool SplitMessage(std::string_view text, std::vector<std::string>* fields) {
  fields->clear();
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsDelimiter(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !IsDelimiter(text[i])) ++i;
    if (i > start) fields->emplace_back(text.substr(start, i - start));
  }
  return !fields->empty();
}

long FieldNumber(std::string_view field) {
  std::size_t i = 0;
  while (i < field.size() && std::isspace(static_cast<unsigned char>(field[i]))) ++i;
  bool negative = false;
  if (i < field.size() && (field[i] == '+' || field[i] == '-')) negative = field[i++] == '-';
  long value = 0;
  for (; i < field.size() && std::isdigit(static_cast<unsigned char>(field[i])); ++i) {
    int digit = field[i] - '0';
    // Tested before multiplying, because signed overflow is undefined: a number too large for a
    // long stops at LONG_MAX, or at LONG_MIN after a minus sign.
    if (value > (LONG_MAX - digit) / 10) return negative ? LONG_MIN : LONG_MAX;
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

std::string MaskForLog(std::string_view text) {
  std::vector<std::string> fields;
  SplitMessage(text, &fields);
  if (fields.size() < 5 || FieldNumber(fields[1]) != MSG_ACTION) return std::string(text);
  // Walk to the fifth non-empty piece and put the fixed mask in its place.
  std::size_t i = 0;
  for (int piece = 0; i < text.size(); ++piece) {
    while (i < text.size() && IsDelimiter(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !IsDelimiter(text[i])) ++i;
    // Pieces are counted as SplitMessage counts them, so index 4 is the same field:
    // "<7|5|a|b|c|d>" becomes "<7|5|a|b|****|d>".
    if (piece == 4) return std::string(text.substr(0, start)) + "****" + std::string(text.substr(i));
  }
  return std::string(text);
}
