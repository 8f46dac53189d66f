// Error values: every failure of the libraries is an object with a fixed
// message and an optional cause, printed with its chain of causes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace zeb {

// A five-character SQLSTATE packed as the server packs it (MAKE_SQLSTATE),
// so that server-free code can name the code a report carries.
constexpr int make_sqlstate(const char (&s)[6]) {
    int code = 0;
    for (int i = 0; i < 5; ++i) code |= ((s[i] - '0') & 0x3F) << (6 * i);
    return code;
}

// The codes the libraries give to the errors a caller can cause: those the
// server itself uses for the same situations.
namespace sqlstate {
inline constexpr int kNone = 0;  // not chosen: the server reports XX000
inline constexpr int kFeatureNotSupported = make_sqlstate("0A000");
inline constexpr int kDataException = make_sqlstate("22000");
inline constexpr int kStringDataRightTruncation = make_sqlstate("22001");
inline constexpr int kNumericValueOutOfRange = make_sqlstate("22003");
inline constexpr int kNullValueNotAllowed = make_sqlstate("22004");
inline constexpr int kInvalidDatetimeFormat = make_sqlstate("22007");
inline constexpr int kDatetimeFieldOverflow = make_sqlstate("22008");
inline constexpr int kSubstringError = make_sqlstate("22011");
inline constexpr int kInvalidParameterValue = make_sqlstate("22023");
inline constexpr int kInvalidTextRepresentation = make_sqlstate("22P02");
inline constexpr int kInvalidBinaryRepresentation = make_sqlstate("22P03");
inline constexpr int kCharacterNotInRepertoire = make_sqlstate("22021");
inline constexpr int kInvalidJsonText = make_sqlstate("22032");
inline constexpr int kDataCorrupted = make_sqlstate("XX001");
inline constexpr int kIntegrityConstraintViolation = make_sqlstate("23000");
inline constexpr int kUniqueViolation = make_sqlstate("23505");
inline constexpr int kExclusionViolation = make_sqlstate("23P01");
inline constexpr int kInvalidTransactionState = make_sqlstate("25000");
inline constexpr int kReadOnlySqlTransaction = make_sqlstate("25006");
inline constexpr int kInsufficientPrivilege = make_sqlstate("42501");
inline constexpr int kSyntaxError = make_sqlstate("42601");
inline constexpr int kDatatypeMismatch = make_sqlstate("42804");
inline constexpr int kWrongObjectType = make_sqlstate("42809");
inline constexpr int kUndefinedColumn = make_sqlstate("42703");
inline constexpr int kUndefinedTable = make_sqlstate("42P01");
inline constexpr int kUndefinedFunction = make_sqlstate("42883");
inline constexpr int kUndefinedObject = make_sqlstate("42704");
inline constexpr int kDuplicateObject = make_sqlstate("42710");
inline constexpr int kAmbiguousColumn = make_sqlstate("42702");
inline constexpr int kInvalidObjectDefinition = make_sqlstate("42P17");
inline constexpr int kProgramLimitExceeded = make_sqlstate("54000");
inline constexpr int kStatementTooComplex = make_sqlstate("54001");
inline constexpr int kObjectNotInPrerequisiteState = make_sqlstate("55000");
inline constexpr int kObjectInUse = make_sqlstate("55006");
inline constexpr int kLockNotAvailable = make_sqlstate("55P03");
inline constexpr int kQueryCanceled = make_sqlstate("57014");
inline constexpr int kInsufficientResources = make_sqlstate("53000");
inline constexpr int kDiskFull = make_sqlstate("53100");
inline constexpr int kOutOfMemory = make_sqlstate("53200");
inline constexpr int kConfigurationLimitExceeded = make_sqlstate("53400");
inline constexpr int kIoError = make_sqlstate("58030");
inline constexpr int kUndefinedFile = make_sqlstate("58P01");
inline constexpr int kDuplicateFile = make_sqlstate("58P02");
inline constexpr int kSystemError = make_sqlstate("58000");
inline constexpr int kConfigFileError = make_sqlstate("F0000");
inline constexpr int kExternalRoutineException = make_sqlstate("38000");
inline constexpr int kInternalError = make_sqlstate("XX000");
}  // namespace sqlstate

class Error {
public:
    virtual ~Error() = default;
    virtual std::string message() const = 0;
    // The error this one was caused by, or null.
    virtual const Error* cause() const noexcept { return nullptr; }
    // What the report says besides the message: the SQLSTATE (kNone when
    // this error does not choose one), a DETAIL with the facts and a HINT
    // with the fix (empty when there is none). A report takes each from the
    // outermost error of the chain that has it (report_facts below).
    virtual int sqlstate() const noexcept { return sqlstate::kNone; }
    virtual std::string detail() const { return {}; }
    virtual std::string hint() const { return {}; }
};

// The SQLSTATE, DETAIL and HINT of a report of `e`: each from the outermost
// error of its chain of causes that gives one.
struct ReportFacts {
    int sqlstate = sqlstate::kNone;
    std::string detail;
    std::string hint;
};
ReportFacts report_facts(const Error& e);

// "any error, owned"
using BoxedError = std::unique_ptr<Error>;

// An error with a fixed text and an optional owned cause.
// An error with a fixed text and an optional owned cause, SQLSTATE, DETAIL
// and HINT: MessageError("...").with_sqlstate(sqlstate::kUndefinedObject).
class MessageError final : public Error {
public:
    explicit MessageError(std::string msg, BoxedError cause = nullptr)
        : msg_(std::move(msg)), cause_(std::move(cause)) {}
    std::string message() const override { return msg_; }
    const Error* cause() const noexcept override { return cause_.get(); }
    int sqlstate() const noexcept override { return sqlstate_; }
    std::string detail() const override { return detail_; }
    std::string hint() const override { return hint_; }

    MessageError&& with_sqlstate(int code) && { sqlstate_ = code; return std::move(*this); }
    MessageError&& with_detail(std::string d) && { detail_ = std::move(d); return std::move(*this); }
    MessageError&& with_hint(std::string h) && { hint_ = std::move(h); return std::move(*this); }

private:
    std::string msg_;
    BoxedError cause_;
    int sqlstate_ = sqlstate::kNone;
    std::string detail_;
    std::string hint_;
};

template <class E, class... A>
BoxedError box(A&&... a) {
    return std::make_unique<E>(std::forward<A>(a)...);
}

// The error's message; then, if it has causes, "\nCaused by:\n" and one
// "  -> {cause}" line per cause, separated by "\n".
std::string chain_of_causes(const Error& e);

}  // namespace zeb
