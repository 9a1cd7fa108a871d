// Error messages for display: the text of a result code filled with its parameters, under the
// heading "エラー #<code>", and the error box that shows it.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/result_codes.h"
#include "foundation/ui_bridge.h"
#include "foundation/zk_string.h"

// The longest error text a reader takes, with its NUL.
inline constexpr std::size_t ERROR_TEXT_BUFFER = 1000;

// The text of a code (empty when it has none) in the default code-page slot.
ZKString GetErrorText(ZKRESULT code);

// The text of a code (code page 932) filled with its parameters as FormatErrorMessage fills it,
// without the heading.
std::string FilledErrorText(ZKRESULT code, std::uint32_t argKind, MSG_PARAM arg, MSG_PARAM arg2);

// The message of a code, newly allocated from the engine allocator (the caller frees it with
// zkFreeMemory); null when no memory. argKind says how the code's text is filled: 1 with arg,
// 2 with arg and arg2, 3 with the text arg; any other kind leaves the text as it is. Each
// conversion is checked against the parameter passed and the kind the code's text declares: a
// parameter that does not fit, or is missing, prints as "<?>" and is never read beyond what it is.
char* FormatErrorMessage(ZKRESULT code, std::uint32_t ignored, std::uint32_t argKind, MSG_PARAM arg,
                         MSG_PARAM arg2);

// Shows the message of a code through the process-wide UIInterface as an error question, unless
// messages are switched off (switch NMD) or the code is ERR_USER_CANCELLED. 0, or
// ERR_OUT_OF_MEMORY when the message cannot be made.
ZKRESULT ShowEngineError(ZKRESULT code, std::uint32_t typeFlags, std::uint32_t argKind, MSG_PARAM arg,
                         MSG_PARAM arg2);
