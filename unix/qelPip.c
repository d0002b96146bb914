/*
 * qelPip.c --
 *
 *	The launcher qelpip80jp.  It runs a program whose standard
 *	descriptors must not be pipes: every standard descriptor that is a
 *	pipe is replaced by an unlinked temporary file; standard input's
 *	data is collected completely before the program starts, and the
 *	output the program leaves in its files is copied back into the
 *	inherited pipes after it has ended.
 *
 *	    qelpip80jp program ?arg ...?
 *
 *	The exit status is 0 when the program was started and waited for
 *	(its own status is not passed on) and 1 when anything failed before
 *	or while starting it, a program that cannot be found included.  The
 *	launcher never writes a message: its standard error may be the very
 *	pipe its caller reads.
 */

#define _GNU_SOURCE

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#define BLOCK_SIZE 8192

/* An unlinked temporary file that disappears when its last descriptor
 * closes; -1 on failure. */
static int CreateTemp(void) {
    const char *dir = getenv("TMPDIR");
    if (dir == NULL || dir[0] == '\0') {
        dir = "/tmp";
    }
    size_t length = strlen(dir) + sizeof "/qelXXXXXX";
    char *name = malloc(length);
    if (name == NULL) {
        return -1;
    }
    snprintf(name, length, "%s/qelXXXXXX", dir);
    int fd = mkostemp(name, O_CLOEXEC);
    if (fd >= 0) {
        unlink(name);
    }
    free(name);
    return fd;
}

static int IsPipe(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

static int WriteAll(int fd, const char *data, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        data += n;
        length -= (size_t)n;
    }
    return 0;
}

/* Copies from one descriptor to another until the end of the input or
 * a failed read (0) or a failed write (-1). */
static int Copy(int from, int to) {
    char buffer[BLOCK_SIZE];
    for (;;) {
        ssize_t n = read(from, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return 0;
        }
        if (WriteAll(to, buffer, (size_t)n) != 0) {
            return -1;
        }
    }
}

/* Starts the program on the temporary files and waits for it; -1 when
 * it could not be started. */
static int Run(char **argv, const int temps[3]) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        return -1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        close(report[0]);
        close(report[1]);
        return -1;
    }
    if (pid == 0) {
        for (int fd = 0; fd < 3; ++fd) {
            if (temps[fd] >= 0 && dup2(temps[fd], fd) < 0) {
                goto failed;
            }
        }
        signal(SIGPIPE, SIG_DFL);
        execvp(argv[0], argv);
    failed: {
        int err = errno;
        ssize_t ignored = write(report[1], &err, sizeof err);
        (void)ignored;
        _exit(127);
    }
    }
    close(report[1]);

    /* The report pipe closes on a successful exec; data in it means the
     * exec failed. */
    int err;
    ssize_t n;
    do {
        n = read(report[0], &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    close(report[0]);

    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return n > 0 ? -1 : 0;
}

int main(int argc, char **argv) {
    if (argc < 2) {
        return 1;
    }
    /* A closed standard descriptor would be taken by the first file
     * opened here: give it /dev/null instead. */
    for (int fd = 0; fd < 3; ++fd) {
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            int null = open("/dev/null", O_RDWR);
            if (null < 0) {
                return 1;
            }
            if (null != fd) {
                dup2(null, fd);
                close(null);
            }
        }
    }
    /* A reader that goes away must not kill the launcher. */
    signal(SIGPIPE, SIG_IGN);

    int temps[3] = {-1, -1, -1};
    int code = 1;
    for (int fd = 0; fd < 3; ++fd) {
        if (!IsPipe(fd)) {
            continue;
        }
        temps[fd] = CreateTemp();
        if (temps[fd] < 0) {
            goto done;
        }
        if (fd == 0) {
            if (Copy(0, temps[0]) != 0 || lseek(temps[0], 0, SEEK_SET) != 0) {
                goto done;
            }
        }
    }
    if (Run(argv + 1, temps) != 0) {
        goto done;
    }
    code = 0;
    for (int fd = 1; fd < 3; ++fd) {
        if (temps[fd] >= 0 && lseek(temps[fd], 0, SEEK_SET) == 0) {
            Copy(temps[fd], fd);
        }
    }

done:
    for (int fd = 0; fd < 3; ++fd) {
        if (temps[fd] >= 0) {
            close(temps[fd]);
        }
        close(fd);
    }
    return code;
}
