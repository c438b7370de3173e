/*
 * SPDX-License-Identifier: Apache-2.0
 *
 * host.c - a small host of TAV_Client: connects to a certificate server,
 * introduces itself, downloads a user's certificate and, given a password,
 * checks that it opens the downloaded key.  It includes only tav_client.h
 * and links the DLL through its import library:
 *
 *   i686-w64-mingw32-gcc -std=c99 -Wall -Wextra -I include examples/host/host.c
 *       lib/libTAV_Client.dll.a -o host.exe              (MinGW)
 *   cl /I include examples\host\host.c lib\TAV_Client.lib (MSVC, 32-bit)
 *
 *   host ADDRESS PORT USER [PASSWORD]
 *   host --version
 *
 * TAV_Client.dll and the toolkit's SKComdIF.dll go beside host.exe; the
 * access code comes from TAV_ACCESS_CODE or the registry.  Exits 0 when
 * every step succeeded, 1 when one failed, 2 on a usage error.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tav_client.h"

/* Prints a failed step with the outcome the library recorded for it.  The
 * message is code page 949 text, printed as it is. */
static int failed(const char *step) {
    const char *message = TAV_GetErrorMsg();
    printf("%s: failed, code %d: %s\n", step, TAV_GetErrorCode(),
           message != NULL ? message : "(no message)");
    return 1;
}

/* The TCP port: a whole number from 1 to 65535. */
static int parse_port(const char *text, int *port) {
    char *end = NULL;
    long value;
    errno = 0;
    value = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 1 || value > 65535) return 0;
    *port = (int)value;
    return 1;
}

static int run(const char *address, int port, const char *user, const char *password) {
    const char *reply;
    const char *folder;
    const char *described;

    if (!TAV_Connect(address, port)) return failed("connect");
    printf("connect: connected to %s:%d\n", address, port);

    /* A refusal is a text too: only "OK" means the server accepted us. */
    reply = TAV_Init();
    if (reply == NULL) {
        TAV_Disconnect();
        return failed("init");
    }
    if (strcmp(reply, "OK") != 0) {
        printf("init: refused by the server: %s\n", reply);
        TAV_Disconnect();
        return failed("init");
    }
    printf("init: accepted\n");

    folder = TAV_GetCert(user);
    if (folder == NULL) {
        TAV_Disconnect();
        return failed("get-cert");
    }
    printf("get-cert: downloaded %s\n", folder);

    if (password != NULL) {
        /* The text returned lasts only until the next password call. */
        described = TAV_VerifyPassword(folder, password);
        if (described == NULL) {
            TAV_Disconnect();
            return failed("verify-password");
        }
        printf("verify-password: %s\n", described);
    }

    TAV_Disconnect();
    return 0;
}

int main(int argc, char **argv) {
    int port = 0;
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("host (TAV_Client) %s\n", TAV_CLIENT_VERSION);
        return 0;
    }
    if (argc < 4 || argc > 5 || !parse_port(argv[2], &port)) {
        fprintf(stderr, "usage: host ADDRESS PORT USER [PASSWORD]\n");
        return 2;
    }
    return run(argv[1], port, argv[3], argc == 5 ? argv[4] : NULL);
}
