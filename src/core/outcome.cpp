// SPDX-License-Identifier: Apache-2.0
// outcome.cpp - the outcome table, SetOutcome and ReportToolkitError.
#include "core/outcome.h"

#include <string>

#include "core/client_state.h"
#include "toolkit/sk_toolkit.h"

namespace tav {

// The messages are code page 949 bytes; the UTF-8 text is in the comment.
// Compatibility: the old library's bytes, spacing included; hosts show and compare these texts.
constexpr OutcomeEntry kOutcomeTable[] = {
    // TAV 서버 접속에 실패 하였습니다.
    {ERR_CONNECT,
     "TAV \xBC\xAD\xB9\xF6 \xC1\xA2\xBC\xD3\xBF\xA1 \xBD\xC7\xC6\xD0 \xC7\xCF\xBF\xB4\xBD\xC0\xB4\xCF\xB4\xD9."},
    // TAV Connect fail - WSAStartup() fail
    {ERR_SOCKET_STARTUP, "TAV Connect fail - WSAStartup() fail"},
    // TAV Connect fail - socket create fail
    {ERR_SOCKET_CREATE, "TAV Connect fail - socket create fail"},
    // 데이터 전송에 실패 하였습니다.
    {ERR_SEND,
     "\xB5\xA5\xC0\xCC\xC5\xCD \xC0\xFC\xBC\xDB\xBF\xA1 \xBD\xC7\xC6\xD0 \xC7\xCF\xBF\xB4\xBD\xC0\xB4\xCF\xB4\xD9."},
    // 인증서 등록에 실패 하였습니다.
    {ERR_REGISTER,
     "\xC0\xCE\xC1\xF5\xBC\xAD \xB5\xEE\xB7\xCF\xBF\xA1 \xBD\xC7\xC6\xD0 \xC7\xCF\xBF\xB4\xBD\xC0\xB4\xCF\xB4\xD9."},
    // 인증서 가져오기에 실패했습니다. 인증서의 만료 여부 혹은 사용자 ID를 확인 하시기 바랍니다.
    {ERR_FETCH,
     "\xC0\xCE\xC1\xF5\xBC\xAD \xB0\xA1\xC1\xAE\xBF\xC0\xB1\xE2\xBF\xA1 \xBD\xC7\xC6\xD0\xC7\xDF\xBD\xC0\xB4\xCF\xB4\xD9. \xC0\xCE\xC1\xF5\xBC\xAD\xC0\xC7 \xB8\xB8\xB7\xE1 \xBF\xA9\xBA\xCE \xC8\xA4\xC0\xBA \xBB\xE7\xBF\xEB\xC0\xDA ID\xB8\xA6 \xC8\xAE\xC0\xCE \xC7\xCF\xBD\xC3\xB1\xE2 \xB9\xD9\xB6\xF8\xB4\xCF\xB4\xD9."},
    // 개인키 파일 쓰기 실패
    {ERR_WRITE_KEY, "\xB0\xB3\xC0\xCE\xC5\xB0 \xC6\xC4\xC0\xCF \xBE\xB2\xB1\xE2 \xBD\xC7\xC6\xD0"},
    // 인증서 파일 쓰기 실패
    {ERR_WRITE_CERT, "\xC0\xCE\xC1\xF5\xBC\xAD \xC6\xC4\xC0\xCF \xBE\xB2\xB1\xE2 \xBD\xC7\xC6\xD0"},
    // 입력 데이터 오류 입니다.
    {ERR_INPUT,
     "\xC0\xD4\xB7\xC2 \xB5\xA5\xC0\xCC\xC5\xCD \xBF\xC0\xB7\xF9 \xC0\xD4\xB4\xCF\xB4\xD9."},
    // 인증서의 개인키 파일 얻기에 실패 하였습니다.
    {ERR_READ_FILES,
     "\xC0\xCE\xC1\xF5\xBC\xAD\xC0\xC7 \xB0\xB3\xC0\xCE\xC5\xB0 \xC6\xC4\xC0\xCF \xBE\xF2\xB1\xE2\xBF\xA1 \xBD\xC7\xC6\xD0 \xC7\xCF\xBF\xB4\xBD\xC0\xB4\xCF\xB4\xD9."},
    // 서버 인증서 얻기에 실패 하였습니다.
    {ERR_HANDSHAKE,
     "\xBC\xAD\xB9\xF6 \xC0\xCE\xC1\xF5\xBC\xAD \xBE\xF2\xB1\xE2\xBF\xA1 \xBD\xC7\xC6\xD0 \xC7\xCF\xBF\xB4\xBD\xC0\xB4\xCF\xB4\xD9."},
    // 인증서가 만료 되었습니다.
    {INFO_EXPIRED,
     "\xC0\xCE\xC1\xF5\xBC\xAD\xB0\xA1 \xB8\xB8\xB7\xE1 \xB5\xC7\xBE\xFA\xBD\xC0\xB4\xCF\xB4\xD9."},
    // 인증서가 유효 합니다.
    {INFO_VALID, "\xC0\xCE\xC1\xF5\xBC\xAD\xB0\xA1 \xC0\xAF\xC8\xBF \xC7\xD5\xB4\xCF\xB4\xD9."},
};
const int kOutcomeTableSize = sizeof kOutcomeTable / sizeof kOutcomeTable[0];

// 성공하였습니다.
constexpr char kSuccessText[] = "\xBC\xBA\xB0\xF8\xC7\xCF\xBF\xB4\xBD\xC0\xB4\xCF\xB4\xD9.";

const char *OutcomeMessage(int32_t code) noexcept {
    for (const OutcomeEntry &e : kOutcomeTable) {
        if (e.code == code) return e.message;
    }
    return nullptr;
}

namespace {

// The longest text lastMessage must take without allocating, with its
// terminating zero.
constexpr size_t LongestOwnText() {
    size_t longest = sizeof kSuccessText;
    for (const OutcomeEntry &e : kOutcomeTable) {
        size_t n = std::char_traits<char>::length(e.message) + 1;
        if (n > longest) longest = n;
    }
    return longest;
}
static_assert(LongestOwnText() <= MessageText::kOwnRoom,
              "every message of the table fits lastMessage's first buffer");

// A toolkit without a message text leaves the empty text.
void CopyToolkitMessage() {
    const char *message = sk_if_GetLastErrorMsg();
    State().lastMessage.Set(message ? message : "");
}

}  // namespace

void SetOutcome(int32_t code, const char *text) {
    ClientState &s = State();
    s.lastMessage.Set(text ? text : "");
    s.lastErrorCode = code;
    s.messagePublished = true;
}

void SetOutcome(int32_t code) noexcept {
    ClientState &s = State();
    s.lastMessage.SetOwn(OutcomeMessage(code));
    s.lastErrorCode = code;
    s.messagePublished = true;
}

void ReportToolkitError() {
    CopyToolkitMessage();
    ClientState &s = State();
    s.lastErrorCode = sk_if_GetLastErrorCode();
    s.messagePublished = true;
}

int32_t ReportToolkitErrorCodeFirst() {
    int32_t code = sk_if_GetLastErrorCode();
    CopyToolkitMessage();
    ClientState &s = State();
    s.lastErrorCode = code;
    s.messagePublished = true;
    return code;
}

}  // namespace tav
