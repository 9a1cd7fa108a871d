/*
 * Builds error objects, files them with a bounded, owning list and reports each listed one to the
 * user-interface bridge. A logging function makes the error, LogMadeError checks that its
 * parameters arrived, and LogError gives it a handle, links it and calls the bridge. The bridge
 * knows the error only by that handle, and a repair is reported back through the error's fixed
 * flag, which LogError and FixOutcome read after the bridge returns. The handle table is shared by
 * the whole process, while the list, limits and counter belong to one manager.
 */
#include "foundation/error_mgr.h"

#include "foundation/debug_log.h"
#include "foundation/error_handle_table.h"

ZKERRORMGR* theErrorMgr = nullptr;

// ---- Error objects ----

ZKERROR::ZKERROR(std::uint32_t code, std::uint32_t severity, std::uint32_t reserved, std::uint32_t fixable,
                 std::uint32_t fixed, std::uint32_t maxParameters)
    : parameters_(maxParameters),
      code_(code),
      severity_(severity),
      reserved1_(reserved),
      fixable_(fixable),
      fixed_(fixed) {}

ZKERROR::~ZKERROR() {
  // An error that was never logged has no slot to give back. For a logged one this makes the
  // handle stale, however the error came to be deleted.
  if (handle_ != ZKERROR_NO_HANDLE) error_handles::Release(handle_);
}

ZKRESULT ZKERROR::AddParameter(std::uint32_t value) {
  if (parameters_.IsFull()) return ERR_LIST_FULL;
  auto* item = new ZKLISTULONG(value);
  if (!item) return ERR_OUT_OF_MEMORY;
  // Insertion after the cursor keeps the order only while the cursor is on the last element.
  if (parameters_.GetCount() > 0) parameters_.Retrieve(nullptr, parameters_.GetCount() - 1);
  ZKRESULT r = parameters_.Add(item);
  // An element that was not linked still belongs to this method.
  if (r != ZK_OK) delete item;
  return r;
}

ZKLOGERROR::ZKLOGERROR(std::uint32_t code, std::uint32_t severity)
    : ZKERROR(code, severity, 0, 0, 0, ZKLIST_UNLIMITED) {}

ZKLOGERROR::ZKLOGERROR(std::uint32_t code, std::uint32_t severity, std::uint32_t p1) : ZKLOGERROR(code, severity) {
  // A constructor cannot return the failure, so a lost parameter shows only as a short list, which
  // LogMadeError detects by its count.
  AddParameter(p1);
}

ZKLOGERROR::ZKLOGERROR(std::uint32_t code, std::uint32_t severity, std::uint32_t p1, std::uint32_t p2)
    : ZKLOGERROR(code, severity) {
  // p2 is skipped when p1 failed, so it can never end up in p1's position.
  if (AddParameter(p1) == ZK_OK) AddParameter(p2);
}

ZKRESULT ZKLOGERROR::ApplyFix(ZKFIXINFO* fix) {
  *FixedFlag() = 0;
  if (fix) fix->answer = 0;
  return 1;
}

ENGINE_FIX_ERROR::ENGINE_FIX_ERROR(std::uint32_t fixable, std::uint32_t code, std::uint32_t severity)
    : ZKERROR(code, severity, 0, fixable, 0, ZKLIST_UNLIMITED) {}

ENGINE_FIX_ERROR::ENGINE_FIX_ERROR(std::uint32_t fixable, std::uint32_t code, std::uint32_t severity,
                                   std::uint32_t p1)
    : ENGINE_FIX_ERROR(fixable, code, severity) {
  AddParameter(p1);
}

ENGINE_FIX_ERROR::ENGINE_FIX_ERROR(std::uint32_t fixable, std::uint32_t code, std::uint32_t severity,
                                   std::uint32_t p1, std::uint32_t p2)
    : ENGINE_FIX_ERROR(fixable, code, severity) {
  if (AddParameter(p1) == ZK_OK) AddParameter(p2);
}

// The fix record is not read: the call itself counts as the user's agreement, so make it only
// after the user has agreed. Nothing is repaired here.
ZKRESULT ENGINE_FIX_ERROR::ApplyFix(ZKFIXINFO*) {
  if (*Fixable() == 1) {
    *FixedFlag() = 1;
    return ZK_OK;
  }
  *FixedFlag() = 0;
  return 1;
}

// The handle is looked up afresh on every call. The pointers that the accessors below return point
// into the error itself, so they must not be kept beyond its deletion.
ZKERROR* ZKERRORHANDLER::Error() const { return error_handles::Resolve(handle_); }

const std::uint32_t* ZKERRORHANDLER::Code() const {
  ZKERROR* e = Error();
  return e ? e->Code() : nullptr;
}

const std::uint32_t* ZKERRORHANDLER::Severity() const {
  ZKERROR* e = Error();
  return e ? e->Severity() : nullptr;
}

const std::uint32_t* ZKERRORHANDLER::Fixable() const {
  ZKERROR* e = Error();
  return e ? e->Fixable() : nullptr;
}

std::uint32_t* ZKERRORHANDLER::FixedFlag() const {
  ZKERROR* e = Error();
  return e ? e->FixedFlag() : nullptr;
}

ZKLIST* ZKERRORHANDLER::Parameters() const {
  ZKERROR* e = Error();
  return e ? e->Parameters() : nullptr;
}

// ---- The error list ----

ZKERRORLIST::~ZKERRORLIST() { list_.Clear(); }

ZKRESULT ZKERRORLIST::Retrieve(ZKERROR** out, std::uint32_t index) {
  ZKLISTITEM* item = nullptr;
  ZKRESULT r = list_.Retrieve(&item, index);
  if (out) *out = static_cast<ZKERROR*>(item);  // only errors are ever added
  return r;
}

// Neither this nor RemoveCurrent lowers the manager's counter_: an unfixed error that was counted
// stays counted until Clear or Reset.
ZKRESULT ZKERRORLIST::DeleteCurrent() { return list_.DeleteCurrent(); }

ZKRESULT ZKERRORLIST::RemoveCurrent(ZKERROR** out) {
  ZKLISTITEM* item = nullptr;
  ZKRESULT r = list_.RemoveCurrent(&item);
  // The handle is not released here, so it keeps resolving until the new owner deletes the error.
  if (out) *out = static_cast<ZKERROR*>(item);
  return r;
}

ZKRESULT ZKERRORLIST::Add(ZKERROR* error) { return list_.Add(error); }

ZKRESULT ZKERRORLIST::Clear() { return list_.Clear(); }

// ---- The manager ----

ZKERRORMGR::ZKERRORMGR(std::uint32_t maxListSize, std::uint32_t threshold, std::uint32_t maxCounted)
    : ZKERRORLIST(maxListSize), threshold_(threshold), maxCounted_(maxCounted) {}

ZKRESULT ZKERRORMGR::Clear() {
  ZKRESULT r = ZKERRORLIST::Clear();
  // The counter is kept when clearing fails, because errors may still be listed.
  if (r == ZK_OK) counter_ = 0;
  return r;
}

// The last two limits come in the opposite order to the constructor's, and all are plain integers,
// so swapped arguments compile unnoticed.
ZKRESULT ZKERRORMGR::Reset(std::uint32_t maxListSize, std::uint32_t maxCounted, std::uint32_t threshold) {
  Clear();
  list_.SetMaxSize(maxListSize);
  // Clear's result is not looked at; this count decides instead. On this return the new size bound
  // has already been passed to the list, but the old threshold and counted maximum stay.
  if (list_.GetCount() != 0) return ERR_LIST_NOT_EMPTY;
  maxCounted_ = maxCounted;
  threshold_ = threshold;
  counter_ = 0;
  return ZK_OK;
}

ZKRESULT ZKERRORMGR::LogError(ZKERROR** error, ZKERROR_HANDLE* handle) {
  if (!error || !*error) {
    DbgPrint("LogError Error: Invalid error object passed into function\n");
    return ERR_INVALID_PARAMETER;
  }
  ZKERROR* e = *error;
  *error = nullptr;  // ours from here on, listed or deleted

  const bool counts = e->severity_ >= threshold_;
  // Counting takes every severity from the threshold up, but only exactly 128 is fatal: with the
  // default threshold, 200 counts and is not fatal.
  const bool fatal = e->severity_ == ZKERROR_FATAL;
  ZKERROR_HANDLE h = ZKERROR_NO_HANDLE;
  ZKRESULT result = ZK_OK;
  // With maxCounted_ 3, the third unfixed counted error is listed but answers ERR_TOO_MANY_ERRORS
  // below, and a fourth is refused here. An error under the threshold is still listed while there
  // is room.
  if (list_.IsFull() || (counts && counter_ >= maxCounted_)) {
    result = ERR_TOO_MANY_ERRORS;
  } else if ((h = error_handles::Register(e)) == ZKERROR_NO_HANDLE) {
    result = ERR_TOO_MANY_ERRORS;
  } else {
    // Set before Add, so that the destructor releases the slot if linking fails.
    e->handle_ = h;
    if (Add(e) != ZK_OK) result = ERR_TOO_MANY_ERRORS;
  }
  if (result != ZK_OK) {
    delete e;  // gives its handle back
    if (handle) *handle = ZKERROR_NO_HANDLE;
    return result;
  }

  e->owner_ = this;
  if (handle) *handle = h;
  // The owner, the handle and the caller's *handle are all set by now, because the bridge may
  // resolve the error, change its fixed flag or delete it during this call.
  result = GetUIBridge()->HandleError(h);
  // The error may be gone, so it is checked through its handle before e is read again. The
  // generation keeps a reused slot from passing for it.
  if (error_handles::Resolve(h) != e) return result;  // a bridge that cleared the list meanwhile
  if (counts && e->fixed_ == 0) ++counter_;
  // The bridge's own failure takes precedence over the limits. The error that takes the last free
  // place stays listed with a valid handle although the answer is ERR_TOO_MANY_ERRORS.
  if (result == ZK_OK && (list_.IsFull() || counter_ >= maxCounted_)) result = ERR_TOO_MANY_ERRORS;
  // Comes last so that an unfixed fatal error overrides both the bridge's result and the limit
  // answer.
  if (fatal && e->fixed_ == 0) result = ERR_USER_CANCELLED;
  return result;
}

// Static because the handle table is process-wide: an error listed by any manager resolves.
ZKRESULT ZKERRORMGR::ResolveHandle(ZKERROR_HANDLE handle, ZKERROR** out) {
  ZKERROR* e = error_handles::Resolve(handle);
  if (out) *out = e;
  return e ? ZK_OK : ERR_INVALID_PARAMETER;
}

// ---- Logging functions ----

namespace {

// Logs a newly made error whose parameters must all be there; the list-limit codes become
// ERR_TOO_MANY_ERRORS.
ZKRESULT LogMadeError(ZKERRORMGR* mgr, ZKERROR* e, std::uint32_t parameters, ZKERROR_HANDLE* handle) {
  // Set first so that the early returns below leave the caller a defined handle.
  if (handle) *handle = ZKERROR_NO_HANDLE;
  if (!e) return ERR_OUT_OF_MEMORY;
  if (e->Parameters()->GetCount() != parameters) {
    delete e;
    return ERR_OUT_OF_MEMORY;
  }
  // Tested only once the error exists, since this function owns it and must delete it when there
  // is no manager to take it.
  if (!mgr) {
    delete e;
    return ERR_INVALID_PARAMETER;
  }
  ZKRESULT r = mgr->LogError(&e, handle);
  // LogError already turns its own listing failures into ERR_TOO_MANY_ERRORS, so the two list
  // codes can reach this point only as the bridge's result.
  return r == ERR_LIST_FULL || r == ERR_LIST_LIMIT ? ERR_TOO_MANY_ERRORS : r;
}

// After a fixable error was logged: ERR_USER_CANCELLED unless it was fixed.
ZKRESULT FixOutcome(ZKRESULT r, ZKERROR_HANDLE handle) {
  if (r != ZK_OK) return r;
  ZKERROR* e = nullptr;
  // Logging can succeed and still leave a stale handle, when the bridge deleted the error during
  // the call.
  if (ZKERRORMGR::ResolveHandle(handle, &e) != ZK_OK) return ERR_INVALID_PARAMETER;
  return *e->FixedFlag() == 0 ? ERR_USER_CANCELLED : ZK_OK;
}

ZKERROR* MakeFixable(std::uint32_t fixable, std::uint32_t kind, std::uint32_t code, std::uint32_t severity,
                     std::uint32_t count, std::uint32_t p1, std::uint32_t p2) {
  if (kind == ZKERROR_KIND_ENGINE_FIX) {
    // Any value but 1 becomes 0, so 2 gives an error that ApplyFix leaves unfixed. For other kinds
    // the fixable argument is dropped.
    const std::uint32_t flag = fixable == 1 ? 1 : 0;
    if (count == 0) return new ENGINE_FIX_ERROR(flag, code, severity);
    if (count == 1) return new ENGINE_FIX_ERROR(flag, code, severity, p1);
    return new ENGINE_FIX_ERROR(flag, code, severity, p1, p2);
  }
  if (count == 0) return new ZKLOGERROR(code, severity);
  if (count == 1) return new ZKLOGERROR(code, severity, p1);
  return new ZKLOGERROR(code, severity, p1, p2);
}

ZKRESULT LogFixable(ZKERRORMGR* mgr, std::uint32_t fixable, std::uint32_t kind, std::uint32_t code,
                    std::uint32_t severity, std::uint32_t count, std::uint32_t p1, std::uint32_t p2,
                    ZKERROR_HANDLE* handle) {
  ZKERROR_HANDLE local = ZKERROR_NO_HANDLE;
  // FixOutcome needs the handle to find the error again, even when the caller did not ask for it.
  if (!handle) handle = &local;
  ZKRESULT r = LogMadeError(mgr, MakeFixable(fixable, kind, code, severity, count, p1, p2), count, handle);
  return FixOutcome(r, *handle);
}

}  // namespace

ZKRESULT LogEngineError(ZKERRORMGR* mgr, std::uint32_t code, std::uint32_t severity, ZKERROR_HANDLE* handle) {
  return LogMadeError(mgr, new ZKLOGERROR(code, severity), 0, handle);
}

ZKRESULT LogEngineError1(ZKERRORMGR* mgr, std::uint32_t code, std::uint32_t severity, std::uint32_t p1,
                         ZKERROR_HANDLE* handle) {
  // The count must match the constructor's parameters: a mismatch deletes the error and answers
  // ERR_OUT_OF_MEMORY.
  return LogMadeError(mgr, new ZKLOGERROR(code, severity, p1), 1, handle);
}

ZKRESULT LogEngineError2(ZKERRORMGR* mgr, std::uint32_t code, std::uint32_t severity, std::uint32_t p1,
                         std::uint32_t p2, ZKERROR_HANDLE* handle) {
  return LogMadeError(mgr, new ZKLOGERROR(code, severity, p1, p2), 2, handle);
}

ZKRESULT LogFixableError(ZKERRORMGR* mgr, std::uint32_t fixable, std::uint32_t kind, std::uint32_t code,
                         std::uint32_t severity, ZKERROR_HANDLE* handle) {
  // With a count of 0 the two zero parameters are ignored.
  return LogFixable(mgr, fixable, kind, code, severity, 0, 0, 0, handle);
}

ZKRESULT LogFixableError1(ZKERRORMGR* mgr, std::uint32_t fixable, std::uint32_t kind, std::uint32_t code,
                          std::uint32_t severity, std::uint32_t p1, ZKERROR_HANDLE* handle) {
  // The count, not the value, decides what is stored: a p1 of 0 is still a real parameter here.
  return LogFixable(mgr, fixable, kind, code, severity, 1, p1, 0, handle);
}

ZKRESULT LogFixableError2(ZKERRORMGR* mgr, std::uint32_t fixable, std::uint32_t kind, std::uint32_t code,
                          std::uint32_t severity, std::uint32_t p1, std::uint32_t p2, ZKERROR_HANDLE* handle) {
  return LogFixable(mgr, fixable, kind, code, severity, 2, p1, p2, handle);
}
