/* SPDX-License-Identifier: Apache-2.0 */
/* A host project of its own, built against the installed tree only. */
#include <stdio.h>
#include <string.h>

#include "tav_client.h"

int main(void) {
    /* No server: the call fails, and says so through the library's outcome. */
    int rc = TAV_Disconnect();
    printf("TAV_Disconnect %d\n", rc);
    return 0;
}
