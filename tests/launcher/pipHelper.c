/*
 * pipHelper.c --
 *
 *	A program for the launcher tests to run, with one mode per word:
 *
 *	    cat              copies standard input to standard output
 *	    say OUT ERR      writes OUT to standard output, ERR to standard error
 *	    exit N           exits with status N
 *	    big N            writes N bytes to standard output and to standard error
 *	    fds              describes its standard descriptors and extra ones
 *	    touch PATH       creates PATH
 *	    wait PATH        writes "x", then waits until PATH exists
 */

#define _GNU_SOURCE

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static void Put(int fd, const char *text) {
    size_t length = strlen(text);
    while (length > 0) {
        ssize_t n = write(fd, text, length);
        if (n <= 0) {
            exit(3);
        }
        text += n;
        length -= (size_t)n;
    }
}

static const char *Kind(mode_t mode) {
    return S_ISREG(mode) ? "reg" : S_ISFIFO(mode) ? "fifo" : S_ISCHR(mode) ? "chr" : "other";
}

int main(int argc, char **argv) {
    if (argc < 2) {
        return 2;
    }
    const char *mode = argv[1];
    char buffer[8192];
    if (strcmp(mode, "cat") == 0) {
        ssize_t n;
        while ((n = read(0, buffer, sizeof buffer)) > 0) {
            if (write(1, buffer, (size_t)n) != n) {
                return 3;
            }
        }
        return 0;
    }
    if (strcmp(mode, "say") == 0 && argc == 4) {
        Put(1, argv[2]);
        Put(2, argv[3]);
        return 0;
    }
    if (strcmp(mode, "exit") == 0 && argc == 3) {
        return atoi(argv[2]);
    }
    if (strcmp(mode, "big") == 0 && argc == 3) {
        long count = atol(argv[2]);
        for (long i = 0; i < count; ++i) {
            char c = (char)('a' + i % 26);
            if (write(1, &c, 1) != 1 || write(2, &c, 1) != 1) {
                return 3;
            }
        }
        return 0;
    }
    if (strcmp(mode, "fds") == 0) {
        for (int fd = 0; fd < 3; ++fd) {
            struct stat st;
            if (fstat(fd, &st) != 0) {
                snprintf(buffer, sizeof buffer, "%d:closed ", fd);
            } else {
                snprintf(buffer, sizeof buffer, "%d:%s:%ld:%ld ", fd, Kind(st.st_mode),
                         (long)st.st_nlink,
                         (long)(fd == 0 && S_ISREG(st.st_mode) ? st.st_size : 0));
            }
            Put(fd == 0 ? 1 : fd, buffer);
        }
        Put(1, "extra:");
        for (int fd = 3; fd < 256; ++fd) {
            if (fcntl(fd, F_GETFD) >= 0) {
                snprintf(buffer, sizeof buffer, " %d", fd);
                Put(1, buffer);
            }
        }
        return 0;
    }
    if (strcmp(mode, "touch") == 0 && argc == 3) {
        int fd = open(argv[2], O_WRONLY | O_CREAT, 0600);
        return fd < 0 ? 3 : 0;
    }
    if (strcmp(mode, "wait") == 0 && argc == 3) {
        Put(1, "x");
        for (int i = 0; i < 1000 && access(argv[2], F_OK) != 0; ++i) {
            struct timespec pause = {0, 10 * 1000 * 1000};
            nanosleep(&pause, NULL);
        }
        return 0;
    }
    return 2;
}
