#pragma once
// The failure vocabulary of the whole system.
//
// Every failure is an exception derived from `Error`. The general kinds (value, type, run-time,
// time-out, operating-system) mirror the categories that callers tell apart; device work adds the
// `DmdError` family with operator texts and the transport's own classes with fixed English texts.
// Any of them can carry the recovery annotations that a run transaction attaches on its way out.

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace dlpc900 {

namespace workflow {
struct OTFRollbackStatus;
}
namespace support {
class Map;
}

class Error : public std::exception {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // The failure's full text (for DmdError and DLPC900CommandError the formatted string form).
  const char* what() const noexcept override {
    return text_.empty() ? message_.c_str() : text_.c_str();
  }
  // The base text given at construction.
  const std::string& message() const noexcept { return message_; }
  // The class name as the operator and diagnostic exports see it, e.g. "DmdStateError".
  virtual const char* type_name() const noexcept { return "Error"; }

  // Recovery annotations, attached after the fact by run transactions.
  const std::shared_ptr<const workflow::OTFRollbackStatus>& recovery_status() const noexcept {
    return recovery_status_;
  }
  const std::optional<bool>& recovery_complete() const noexcept { return recovery_complete_; }
  const std::optional<std::string>& recovery_note() const noexcept { return recovery_note_; }
  void set_recovery(std::shared_ptr<const workflow::OTFRollbackStatus> status, bool complete) {
    recovery_status_ = std::move(status);
    recovery_complete_ = complete;
  }
  void set_recovery_note(std::string note) { recovery_note_ = std::move(note); }

 protected:
  // Subclasses whose string form differs from the message set it once, in their constructor.
  void set_text(std::string text) { text_ = std::move(text); }

 private:
  std::string message_;
  std::string text_;
  std::shared_ptr<const workflow::OTFRollbackStatus> recovery_status_;
  std::optional<bool> recovery_complete_;
  std::optional<std::string> recovery_note_;
};

#define DLPC900_ERROR_KIND(Name, Base)                                \
  class Name : public Base {                                          \
   public:                                                            \
    using Base::Base;                                                 \
    const char* type_name() const noexcept override { return #Name; } \
  }

// General kinds.
DLPC900_ERROR_KIND(ValueError, Error);
DLPC900_ERROR_KIND(TypeError, Error);
DLPC900_ERROR_KIND(RuntimeError, Error);
DLPC900_ERROR_KIND(TimeoutError, Error);
DLPC900_ERROR_KIND(KeyError, Error);

// Operating-system failure with the platform's numeric error code (errno here).
class OSError : public Error {
 public:
  OSError(std::string message, int error_code = 0)
      : Error(std::move(message)), error_code_(error_code) {}
  const char* type_name() const noexcept override { return "OSError"; }
  int error_code() const noexcept { return error_code_; }

 private:
  int error_code_;
};

// A file that should exist does not (errno ENOENT).
class FileNotFoundError : public OSError {
 public:
  explicit FileNotFoundError(std::string message) : OSError(std::move(message), 2) {}
  const char* type_name() const noexcept override { return "FileNotFoundError"; }
};

// A file that must not exist yet does (errno EEXIST).
class FileExistsError : public OSError {
 public:
  explicit FileExistsError(std::string message) : OSError(std::move(message), 17) {}
  const char* type_name() const noexcept override { return "FileExistsError"; }
};

// A blocking operation was interrupted on purpose (errno EINTR), e.g. a cancelled upload.
class InterruptedError : public OSError {
 public:
  explicit InterruptedError(std::string message) : OSError(std::move(message), 4) {}
  const char* type_name() const noexcept override { return "InterruptedError"; }
};

// An operation refused for lack of a right (errno EACCES), e.g. a failed sign-in.
class PermissionError : public OSError {
 public:
  explicit PermissionError(std::string message) : OSError(std::move(message), 13) {}
  const char* type_name() const noexcept override { return "PermissionError"; }
};

DLPC900_ERROR_KIND(IndexError, Error);

// Product-level failure of device work, with the text shown to the operator.
class DmdError : public Error {
 public:
  struct Fields {
    std::optional<std::string> operation;
    std::optional<std::uint16_t> command;
    bool retryable = false;
    std::optional<std::string> suggestion;
    std::optional<std::string> technical_detail;
  };

  explicit DmdError(std::string message) : DmdError(std::move(message), Fields{}) {}
  DmdError(std::string message, Fields fields);
  const char* type_name() const noexcept override { return "DmdError"; }

  const std::optional<std::string>& operation() const noexcept { return fields_.operation; }
  const std::optional<std::uint16_t>& command() const noexcept { return fields_.command; }
  bool retryable() const noexcept { return fields_.retryable; }
  const std::optional<std::string>& suggestion() const noexcept { return fields_.suggestion; }
  const std::optional<std::string>& technical_detail() const noexcept {
    return fields_.technical_detail;
  }
  const Fields& fields() const noexcept { return fields_; }

  // JSON-ready mapping for diagnostic exports, keys in order: type, message, operation, command,
  // retryable, suggestion, technical_detail; absent fields are null.
  std::string as_json() const;
  // The same mapping as plain data (support/value.hpp); `command` is a plain integer.
  support::Map as_dict() const;

 private:
  Fields fields_;
};

DLPC900_ERROR_KIND(DmdConnectionError, DmdError);
DLPC900_ERROR_KIND(DmdTimeoutError, DmdError);
DLPC900_ERROR_KIND(DmdProtocolError, DmdError);
DLPC900_ERROR_KIND(DmdStateError, DmdError);
DLPC900_ERROR_KIND(DmdValidationError, DmdError);
DLPC900_ERROR_KIND(DmdNotSupportedError, DmdError);
DLPC900_ERROR_KIND(DmdCancelledError, DmdError);

// Transport failures (fixed English texts).
DLPC900_ERROR_KIND(DLPC900NotFoundError, RuntimeError);
DLPC900_ERROR_KIND(DLPC900OpenError, DLPC900NotFoundError);
DLPC900_ERROR_KIND(DLPC900TimeoutError, RuntimeError);
DLPC900_ERROR_KIND(DLPC900ResponseError, RuntimeError);
DLPC900_ERROR_KIND(HidWriteTimeoutError, TimeoutError);

// The controller reported a non-zero error code.
class DLPC900CommandError : public RuntimeError {
 public:
  DLPC900CommandError(int code, std::string description,
                      std::optional<std::string> operation = std::nullopt,
                      std::optional<std::uint16_t> command = std::nullopt);
  const char* type_name() const noexcept override { return "DLPC900CommandError"; }

  int code() const noexcept { return code_; }
  const std::string& description() const noexcept { return description_; }
  const std::optional<std::string>& operation() const noexcept { return operation_; }
  const std::optional<std::uint16_t>& command() const noexcept { return command_; }

 private:
  int code_;
  std::string description_;
  std::optional<std::string> operation_;
  std::optional<std::uint16_t> command_;
};

}  // namespace dlpc900
