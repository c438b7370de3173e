/* SPDX-License-Identifier: Apache-2.0 */
/* A host written in C: it includes the public header, links the shipped
 * library and checks the state right after load. */
#include <stdio.h>
#include <string.h>

#include "tav_client.h"

static int failures = 0;

#define CHECK(cond)                                                    \
    do {                                                               \
        if (!(cond)) {                                                 \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                \
        }                                                              \
    } while (0)

int main(void) {
    CHECK(TAV_GetErrorCode() == 0);
    CHECK(TAV_GetErrorMsg() == NULL);
    CHECK(TAV_DelCert() == 0);
    CHECK(TAV_GetErrorMsg() == NULL);

    /* Removal with nothing to remove fails with the input error. */
    CHECK(TAV_LocalDelCert(NULL, NULL) == NULL);
    CHECK(TAV_GetErrorCode() == 1106);
    CHECK(TAV_GetErrorMsg() != NULL);

    /* No connection: the download finds no reply. */
    CHECK(TAV_GetCert("user") == NULL);
    CHECK(TAV_GetErrorCode() == 1103);
    CHECK(TAV_Disconnect() == 1);

    /* Connecting where nothing can listen. */
    CHECK(TAV_Connect("not-an-address", 7001) == 0);
    CHECK(TAV_GetErrorCode() == 1001);
    return failures == 0 ? 0 : 1;
}
