// Error objects and the error manager.
//
// Checks of partition tables and file systems file every problem they find with the error manager:
// it keeps the errors in a bounded list, counts the serious ones, and hands each error at once to
// the user-interface bridge, which shows it or asks whether to fix it (UIBRIDGE::HandleError).
// When the list is full or too many serious errors were counted, logging answers
// ERR_TOO_MANY_ERRORS and the operation must stop; a fatal error left unfixed answers
// ERR_USER_CANCELLED.
//
// The user interface refers to a logged error by its handle: an index into a process-wide table
// with a generation, never an address. The handle is valid while the error lives; a handle of an
// error that was deleted, or one that was never given out, resolves to nothing
// (ERR_INVALID_PARAMETER).
#pragma once

#include <cstdint>

#include "foundation/result_codes.h"
#include "foundation/ui_bridge.h"
#include "foundation/zk_list.h"

// Severity of a fatal error; the manager's default threshold for counting errors.
inline constexpr std::uint32_t ZKERROR_FATAL = 128;
// LogFixableError's kind that makes an ENGINE_FIX_ERROR.
inline constexpr std::uint32_t ZKERROR_KIND_ENGINE_FIX = 9;
// The code whose fix is a choice from its ZKLISTSTRZULONG parameters, and the answer that picks one.
inline constexpr std::uint32_t ZKERROR_CODE_CHOICE = 501;
inline constexpr std::uint32_t ZKERROR_ANSWER_CHOICE = 4;

class ZKERRORMGR;

// What the fix flow hands to ZKERROR::ApplyFix: the user's answer and, for a choice, the chosen
// value.
struct ZKFIXINFO {
  std::uint32_t answer = 0;
  ZKLIST values{ZKLIST_UNLIMITED};  // of ZKLISTULONG
};

class ZKERROR : public ZKLISTITEM {
 public:
  // The parameter list holds at most maxParameters elements (ZKLIST_UNLIMITED for no bound).
  ZKERROR(std::uint32_t code, std::uint32_t severity, std::uint32_t reserved, std::uint32_t fixable,
          std::uint32_t fixed, std::uint32_t maxParameters);
  ~ZKERROR() override;

  // Repairs what the error describes; 0 when the error is now fixed, non-zero otherwise.
  virtual ZKRESULT ApplyFix(ZKFIXINFO* fix) = 0;

  const std::uint32_t* Code() const { return &code_; }
  const std::uint32_t* Severity() const { return &severity_; }
  const std::uint32_t* Fixable() const { return &fixable_; }
  // The caller may write the flag: 1 once the error is fixed.
  std::uint32_t* FixedFlag() { return &fixed_; }
  // ZKLISTULONG elements, or ZKLISTSTRZULONG elements for the choice code.
  ZKLIST* Parameters() { return &parameters_; }
  // Appends a ZKLISTULONG; ERR_OUT_OF_MEMORY, or ERR_LIST_FULL at the list's bound.
  ZKRESULT AddParameter(std::uint32_t value);
  // The manager that listed the error, or null before it is logged.
  ZKERRORMGR* Owner() const { return owner_; }
  // The error's handle once it is logged, else ZKERROR_NO_HANDLE.
  ZKERROR_HANDLE Handle() const { return handle_; }

 private:
  friend class ZKERRORMGR;

  ZKLIST parameters_;
  ZKERRORMGR* owner_ = nullptr;
  std::uint32_t code_;
  std::uint32_t severity_;
  std::uint32_t reserved1_;
  std::uint32_t fixable_;
  std::uint32_t fixed_;
  std::uint32_t reserved2_ = 0;
  ZKERROR_HANDLE handle_ = ZKERROR_NO_HANDLE;
};

// An error that is only recorded: it is never fixed.
class ZKLOGERROR : public ZKERROR {
 public:
  ZKLOGERROR(std::uint32_t code, std::uint32_t severity);
  ZKLOGERROR(std::uint32_t code, std::uint32_t severity, std::uint32_t p1);
  ZKLOGERROR(std::uint32_t code, std::uint32_t severity, std::uint32_t p1, std::uint32_t p2);
  // Clears the fixed flag and the fix record's answer; answers 1.
  ZKRESULT ApplyFix(ZKFIXINFO* fix) override;
};

// An error that the engine may repair once the user agrees; the code that logged it reads the
// agreement from the fixed flag.
class ENGINE_FIX_ERROR : public ZKERROR {
 public:
  ENGINE_FIX_ERROR(std::uint32_t fixable, std::uint32_t code, std::uint32_t severity);
  ENGINE_FIX_ERROR(std::uint32_t fixable, std::uint32_t code, std::uint32_t severity, std::uint32_t p1);
  ENGINE_FIX_ERROR(std::uint32_t fixable, std::uint32_t code, std::uint32_t severity, std::uint32_t p1,
                   std::uint32_t p2);
  // A fixable error becomes fixed (0); any other stays unfixed (1).
  ZKRESULT ApplyFix(ZKFIXINFO* fix) override;
};

// The error behind a handle, as a list element. Every accessor answers null when the handle names
// no living error.
class ZKERRORHANDLER : public ZKLISTITEM {
 public:
  explicit ZKERRORHANDLER(ZKERROR_HANDLE handle) : handle_(handle) {}

  ZKERROR_HANDLE Handle() const { return handle_; }
  ZKERROR* Error() const;
  const std::uint32_t* Code() const;
  const std::uint32_t* Severity() const;
  const std::uint32_t* Fixable() const;
  std::uint32_t* FixedFlag() const;
  ZKLIST* Parameters() const;

 private:
  ZKERROR_HANDLE handle_;
};

// A list of errors that owns them.
class ZKERRORLIST : public ENGINE_OBJECT {
 public:
  explicit ZKERRORLIST(std::uint32_t maxSize) : list_(maxSize) {}
  ZKERRORLIST(const ZKERRORLIST&) = delete;
  ZKERRORLIST& operator=(const ZKERRORLIST&) = delete;
  // Deletes every error.
  virtual ~ZKERRORLIST();

  virtual ZKRESULT Retrieve(ZKERROR** out, std::uint32_t index);
  virtual ZKRESULT DeleteCurrent();
  // Unlinks the cursor error and hands it to the caller, who then owns it.
  virtual ZKRESULT RemoveCurrent(ZKERROR** out);
  // Links the error after the cursor; the list owns it on success.
  virtual ZKRESULT Add(ZKERROR* error);
  virtual ZKRESULT Clear();

 protected:
  ZKLIST list_;
};

class ZKERRORMGR : public ZKERRORLIST {
 public:
  ZKERRORMGR(std::uint32_t maxListSize = ZKLIST_UNLIMITED, std::uint32_t threshold = ZKERROR_FATAL,
             std::uint32_t maxCounted = ZKLIST_UNLIMITED);

  // Deletes every error and zeroes the counter.
  ZKRESULT Clear() override;
  // Clears, bounds the list, and when it is empty takes the new limits with the counter at 0;
  // ERR_LIST_NOT_EMPTY when errors are still listed.
  ZKRESULT Reset(std::uint32_t maxListSize, std::uint32_t maxCounted, std::uint32_t threshold);
  std::uint32_t GetErrorCount() const { return list_.GetCount(); }
  // Errors at or above the threshold that stayed unfixed since the last reset.
  std::uint32_t GetCountedErrors() const { return counter_; }

  // Takes the error in every case (*error becomes null), lists it, gives out its handle through
  // *handle (when not null) and hands it to the bridge. Answers the bridge's result, or
  // ERR_TOO_MANY_ERRORS when the error could not be listed or filled the list or the counted
  // maximum (the operation must stop), or ERR_USER_CANCELLED for a fatal error left unfixed.
  // ERR_INVALID_PARAMETER without an error.
  ZKRESULT LogError(ZKERROR** error, ZKERROR_HANDLE* handle);

  // The living error of a handle; ERR_INVALID_PARAMETER (and null) for an unknown or stale handle.
  static ZKRESULT ResolveHandle(ZKERROR_HANDLE handle, ZKERROR** out);

 private:
  std::uint32_t threshold_;
  std::uint32_t maxCounted_;
  std::uint32_t counter_ = 0;
};

// The engine's error manager, made with the engine's globals; null outside their life.
extern ZKERRORMGR* theErrorMgr;

// Logs a ZKLOGERROR with no, one or two parameters. ERR_OUT_OF_MEMORY when it cannot be made;
// a full list answers ERR_TOO_MANY_ERRORS.
ZKRESULT LogEngineError(ZKERRORMGR* mgr, std::uint32_t code, std::uint32_t severity, ZKERROR_HANDLE* handle);
ZKRESULT LogEngineError1(ZKERRORMGR* mgr, std::uint32_t code, std::uint32_t severity, std::uint32_t p1,
                         ZKERROR_HANDLE* handle);
ZKRESULT LogEngineError2(ZKERRORMGR* mgr, std::uint32_t code, std::uint32_t severity, std::uint32_t p1,
                         std::uint32_t p2, ZKERROR_HANDLE* handle);

// Logs an error the user may let the engine fix: kind ZKERROR_KIND_ENGINE_FIX makes an
// ENGINE_FIX_ERROR (fixable when fixable is 1), any other kind a ZKLOGERROR. Answers as
// LogEngineError, and ERR_USER_CANCELLED when the error was logged but not fixed.
ZKRESULT LogFixableError(ZKERRORMGR* mgr, std::uint32_t fixable, std::uint32_t kind, std::uint32_t code,
                         std::uint32_t severity, ZKERROR_HANDLE* handle);
ZKRESULT LogFixableError1(ZKERRORMGR* mgr, std::uint32_t fixable, std::uint32_t kind, std::uint32_t code,
                          std::uint32_t severity, std::uint32_t p1, ZKERROR_HANDLE* handle);
ZKRESULT LogFixableError2(ZKERRORMGR* mgr, std::uint32_t fixable, std::uint32_t kind, std::uint32_t code,
                          std::uint32_t severity, std::uint32_t p1, std::uint32_t p2, ZKERROR_HANDLE* handle);
