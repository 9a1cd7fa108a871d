// A user-interface bridge for tests: it records what the engine shows and answers fix questions
// from a script. It overrides only ShowMessageParams and AskFix, so every other operation runs the
// base body.
#pragma once

#include <concepts>
#include <cstdint>
#include <deque>
#include <ostream>
#include <string>
#include <vector>

#include "foundation/ui_bridge.h"

namespace zktest {

// A parameter as the bridge saw it, comparable in tests.
struct SeenParam {
  MSG_PARAM::Kind kind = MSG_PARAM::Kind::None;
  std::uint32_t number = 0;
  std::string text;

  SeenParam() = default;
  // From anything a MSG_PARAM is made of, so that expected values read as plain numbers and texts.
  template <class T>
    requires std::constructible_from<MSG_PARAM, T>
  SeenParam(T value)  // NOLINT(google-explicit-constructor)
      : SeenParam(MSG_PARAM(value), 0) {}

 private:
  SeenParam(MSG_PARAM p, int) : kind(p.kind()), number(p.Number()), text(p.Text() ? p.Text() : "") {}

 public:
  bool operator==(const SeenParam&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const SeenParam& p) {
  if (p.kind == MSG_PARAM::Kind::Number) return os << p.number;
  if (p.kind == MSG_PARAM::Kind::Text) return os << '"' << p.text << '"';
  return os << "none";
}

struct ShownMessage {
  std::uint32_t code;
  std::uint32_t type;
  std::uint32_t count;
  SeenParam p1;
  SeenParam p2;
  bool operator==(const ShownMessage&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const ShownMessage& m) {
  return os << "{" << m.code << ", " << m.type << ", " << m.count << ", " << m.p1 << ", " << m.p2 << "}";
}

struct AskedFix {
  std::uint32_t code;
  std::uint32_t severity;
  std::uint32_t count;
  SeenParam p1;
  SeenParam p2;
  std::vector<std::uint32_t> values;
};

// The answer to one fix question and, for a choice, the chosen value.
struct FixAnswer {
  std::uint32_t answer = 0;
  std::uint32_t value = 0;
};

class ScriptedBridge : public UIBRIDGE {
 public:
  ScriptedBridge() = default;

  ZKRESULT ShowMessageParams(std::uint32_t code, std::uint32_t type, std::uint32_t count, MSG_PARAM p1,
                             MSG_PARAM p2) override {
    shown.push_back({code, type, count, p1, p2});
    return ZK_OK;
  }

  // Takes the next scripted answer; without one, declines.
  std::uint32_t AskFix(std::uint32_t code, std::uint32_t severity, std::uint32_t count, MSG_PARAM p1, MSG_PARAM p2,
                       const std::uint32_t* values, std::uint32_t valueCount, std::uint32_t* outValue) override {
    asked.push_back({code, severity, count, p1, p2, std::vector<std::uint32_t>(values, values + valueCount)});
    FixAnswer a;
    if (!answers.empty()) {
      a = answers.front();
      answers.pop_front();
    }
    if (outValue) *outValue = a.value;
    return a.answer;
  }

  std::vector<ShownMessage> shown;
  std::vector<AskedFix> asked;
  std::deque<FixAnswer> answers;
};

// Installs a bridge for a scope, and puts the default bridge back after it.
class BridgeInstall {
 public:
  explicit BridgeInstall(UIBRIDGE* bridge) { SetUIBridge(bridge); }
  ~BridgeInstall() { SetUIBridge(nullptr); }
  BridgeInstall(const BridgeInstall&) = delete;
  BridgeInstall& operator=(const BridgeInstall&) = delete;
};

}  // namespace zktest
