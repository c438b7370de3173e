/*
 * SPDX-License-Identifier: Apache-2.0
 *
 * expected_messages.h - the outcome messages as the host must read them,
 * in UTF-8, to compare with the code page 949 bytes the library holds.
 */
#ifndef TAV_TESTS_EXPECTED_MESSAGES_H
#define TAV_TESTS_EXPECTED_MESSAGES_H

#include <string>

namespace tavtest {

struct ExpectedMessage {
    int code;
    const char *utf8;
};

inline const ExpectedMessage kExpectedMessages[] = {
    {1001, "TAV 서버 접속에 실패 하였습니다."},
    {1002, "TAV Connect fail - WSAStartup() fail"},
    {1003, "TAV Connect fail - socket create fail"},
    {1101, "데이터 전송에 실패 하였습니다."},
    {1102, "인증서 등록에 실패 하였습니다."},
    {1103,
     "인증서 가져오기에 실패했습니다. 인증서의 만료 여부 혹은 사용자 ID를 확인 하시기 바랍니다."},
    {1104, "개인키 파일 쓰기 실패"},
    {1105, "인증서 파일 쓰기 실패"},
    {1106, "입력 데이터 오류 입니다."},
    {1110, "인증서의 개인키 파일 얻기에 실패 하였습니다."},
    {1111, "서버 인증서 얻기에 실패 하였습니다."},
    {1113, "인증서가 만료 되었습니다."},
    {1114, "인증서가 유효 합니다."},
};

inline const char kExpectedSuccessText[] = "성공하였습니다.";

// Code page 949 bytes to UTF-8 with the platform's converter; an empty
// result with ok false when the bytes are not valid code page 949.
std::string Cp949ToUtf8(const std::string &cp949, bool *ok);

}  // namespace tavtest

#endif  // TAV_TESTS_EXPECTED_MESSAGES_H
