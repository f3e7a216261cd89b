#pragma once
// What a failure of device work says to the operator. The transport's own failures carry fixed
// English texts, which the log keeps; boxes, status lines and page lines say in Chinese what
// happened on the link or on the board instead.

#include <exception>
#include <optional>
#include <string>

namespace dlpc900 {

// The operator's words for a failure whose own text is the transport's English: the write could
// not leave, nothing is connected or could be found or opened, no reply came (the link was
// reset), the reply carried the board's protocol-error flag or could not be read, or the board
// refused the command with an error code. Absent for every other failure, whose own text is
// already the operator's.
std::optional<std::string> device_failure_text(const std::exception_ptr& error);

// The failure as the operator reads it: the words above, else the failure's own text.
std::string shown_failure_text(const std::exception_ptr& error);

// The board's meaning of one of its error codes (register 0x0100), in the operator's words.
std::string board_error_code_text(int code);

}  // namespace dlpc900
