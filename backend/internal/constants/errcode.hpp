#pragma once
// The error codes of the reply envelope, with their messages and HTTP statuses. This is
// the only place where codes are defined; handlers cite them by these constants.
#include <string>
#include <string_view>

namespace tamrel::constants {

// The text of a refusal because the server is busy (heavy work or long replies that find
// no turn), not because the user asked too often.
inline constexpr std::string_view kServerBusyMessage = "服务器繁忙，请稍后重试";

// The refusal of a text longer than its field holds: "<label>不能超过 N 个字符", or with the
// field's key ("name 不能超过 255 个字符") when the field has no label.
std::string TooLongMessage(std::string_view label, std::string_view key, int max_chars);

class ErrCode {
 public:
  constexpr explicit ErrCode(int code) : code_(code) {}

  // The number itself.
  constexpr int Int() const { return code_; }
  // The status of the status table; 500 for a code without an entry.
  int HTTPStatus() const;
  // The text of the message table; "" for a code without an entry.
  std::string_view Message() const;
  // True when the message table has the code.
  bool Known() const;

  friend constexpr bool operator==(ErrCode a, ErrCode b) { return a.code_ == b.code_; }

 private:
  int code_;
};

inline constexpr ErrCode kSuccess{0};
inline constexpr ErrCode kCodeUnknown{10000};
inline constexpr ErrCode kCodeInvalidParams{10001};
inline constexpr ErrCode kCodeUnauthorized{10002};
inline constexpr ErrCode kCodeForbidden{10003};
inline constexpr ErrCode kCodeNotFound{10004};
inline constexpr ErrCode kCodeInternal{10005};
inline constexpr ErrCode kCodeDatabase{10006};
inline constexpr ErrCode kCodeAlreadyExists{10007};
inline constexpr ErrCode kCodeTooManyRequests{10008};
inline constexpr ErrCode kCodeInvalidCredentials{11000};
inline constexpr ErrCode kCodeTokenInvalid{11001};
inline constexpr ErrCode kCodeTokenExpired{11002};
inline constexpr ErrCode kCodeTokenMissing{11003};
inline constexpr ErrCode kCodeAccountLocked{11004};
inline constexpr ErrCode kCodeMustChangePassword{11005};
inline constexpr ErrCode kCodeUserNotFound{12000};
inline constexpr ErrCode kCodeUserExists{12001};
inline constexpr ErrCode kCodeWrongPassword{12002};
inline constexpr ErrCode kCodeSignLinkInvalid{12003};
inline constexpr ErrCode kCodeSignLinkExpired{12004};
inline constexpr ErrCode kCodeSignLinkUsed{12005};
inline constexpr ErrCode kCodeSignLinkRevoked{12006};
inline constexpr ErrCode kCodeProjectNotFound{13000};
inline constexpr ErrCode kCodeProjectMemberExists{13001};
inline constexpr ErrCode kCodeMaterialNotFound{14000};
inline constexpr ErrCode kCodeAccountSubjectNotFound{15000};
inline constexpr ErrCode kCodeJournalInvalid{15001};
inline constexpr ErrCode kCodeFileMissing{16000};
inline constexpr ErrCode kCodeUploadFailed{16001};
inline constexpr ErrCode kCodeDocTypeRequired{16002};
inline constexpr ErrCode kCodeTargetRequired{16003};
inline constexpr ErrCode kCodeAIAnalysisFailed{17000};
inline constexpr ErrCode kCodeReviewNotConfigured{17001};
inline constexpr ErrCode kCodeReviewCallFailed{17002};
inline constexpr ErrCode kCodeOrgNotFound{18000};
inline constexpr ErrCode kCodeRoleNotFound{18001};
inline constexpr ErrCode kCodeMemberNotFound{18002};
inline constexpr ErrCode kCodeApprovalFlowNotFound{19000};

}  // namespace tamrel::constants
