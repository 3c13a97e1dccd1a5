/* inbound_floor - the least a program must do for the relay's inbound result
 *
 *   inbound_floor ROOT durable|unsynced
 *
 * Listens on 127.0.0.1 (an ephemeral port, printed on standard output as one line), takes
 * one connection at a time and, for the same bytes the relay is given, leaves the same
 * observable result: every message framed by its type code, acknowledged with "1111", the
 * log lines the relay writes for it (header and body lines in ZezOraded.log, the two read
 * sizes in the monthly log, each line one open/append/close), and at the end of the
 * connection each record appended to Recv/BIRyyyymmdd.dat (open/append/close) with its two
 * lines in ZezOradedFRecv.log.
 *
 * durable: what a read completes is appended to a journal file and fdatasync'd before its
 * "1111"s; at the end of the connection, after the records, the receive file is fdatasync'd
 * and the journal emptied and fdatasync'd. unsynced: the same without any fdatasync (the
 * bytes are in the kernel before the "1111": the least that survives the program's own
 * crash). Plain system calls, nothing of the relay: a benchmark divides the relay's time and
 * system calls by these. Runs until it is killed.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kHeader = 120, kMaxMessage = 2070, kBuffer = 64 * 1024 };

static const char* root;
static int durable;
static char stamp[16];       /* "MM-DD HH:MM:SS " */
static char monthStamp[16];  /* "YYYYMMDD HH:MM" */
static char day[9], month[7];
static time_t stampSecond = -1;

/* body length - of a type code as the relay frames it (0: unknown, the header is the message) */
static int bodyLength(const char* code) {
    static const struct {
        const char* code;
        int length;
    } table[] = {
        {"0110700", 1950}, {"0110740", 1950}, {"0117100", 1950}, {"0200700", 1950}, {"0210740", 1950},
        {"0300700", 1950}, {"0300800", 1950}, {"0310740", 1950}, {"0310840", 1950}, {"0617300", 1950},
        {"0710700", 250},  {"0100320", 230},  {"0110100", 230},  {"0110330", 230},  {"0111100", 230},
        {"0112100", 230},  {"0113100", 230},  {"0115100", 230},  {"0119100", 230},  {"0200300", 230},
        {"0200400", 230},  {"0200600", 230},  {"0200900", 230},  {"0200901", 230},  {"0210640", 230},
        {"0210650", 230},  {"0210660", 230},  {"0210970", 230},  {"0210971", 230},  {"0300300", 230},
        {"0300400", 230},  {"0300900", 230},  {"0310400", 230},  {"0400100", 230},  {"0410640", 230},
        {"0610100", 230},  {"0610300", 230},  {"0610501", 230},  {"0610600", 230},  {"0610700", 230},
        {"0611100", 230},  {"0612100", 230},  {"0614100", 230},  {"0619100", 230},  {"0710100", 230},
        {"0800100", 230},  {"0800300", 230},  {"0800800", 230},  {"0810100", 230},  {"0810300", 230},
        {"0810310", 230},  {"0811100", 230},
    };
    for (size_t i = 0; i < sizeof table / sizeof table[0]; ++i) {
        if (memcmp(table[i].code, code, 7) == 0) return table[i].length;
    }
    return 0;
}

/* refreshStamps - the time texts of the current second */
static void refreshStamps(void) {
    const time_t now = time(NULL);
    if (now == stampSecond) return;
    stampSecond = now;
    struct tm t;
    localtime_r(&now, &t);
    strftime(stamp, sizeof stamp, "%m-%d %H:%M:%S ", &t);
    strftime(monthStamp, sizeof monthStamp, "%Y%m%d %H:%M", &t);
    strftime(day, sizeof day, "%Y%m%d", &t);
    strftime(month, sizeof month, "%Y%m", &t);
}

static void writeAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        p += w;
        n -= (size_t)w;
    }
}

/* appendLine - one open, append and close, as the relay does for every log line */
static void appendLine(const char* name, const char* line, size_t n) {
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", root, name);
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    writeAll(fd, line, n);
    close(fd);
}

/* logPart - "R " + the part's bytes 58..64 + " [" + part + "]" in the main log */
static void logPart(const char* part, int n) {
    char line[2200];
    int k = snprintf(line, sizeof line, "%sR %.7s [", stamp, part + 58);
    memcpy(line + k, part, (size_t)n);
    k += n;
    memcpy(line + k, "]\r\n", 3);
    appendLine("ZezOraded.log", line, (size_t)k + 3);
}

/* logRead - the size of the read that completed a part, in the monthly log */
static void logRead(int n) {
    char name[32], line[64];
    snprintf(name, sizeof name, "%s.log", month);
    const int k = snprintf(line, sizeof line, "%s     --> %d\r\n", monthStamp, n);
    appendLine(name, line, (size_t)k);
}

static void syncPath(const char* path) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    fdatasync(fd);
    close(fd);
}

/* serve - one connection: its messages acknowledged, then filed */
static void serve(int conn, int journal) {
    static char pending[kBuffer + kMaxMessage];
    static char messages[64 * 1024 * 1024];
    size_t have = 0, kept = 0;
    char acks[4 * (kBuffer / kHeader + 1)];
    for (;;) {
        const ssize_t r = read(conn, pending + have, kBuffer);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        have += (size_t)r;
        refreshStamps();
        size_t at = 0, done = 0, from = kept;
        while (have - at >= kHeader) {
            char* m = pending + at;
            const int body = bodyLength(m + 58);
            if (have - at < (size_t)(kHeader + body)) break;
            for (int i = 0; i < kHeader + body; ++i) {
                if (m[i] == '\0') m[i] = ' ';
            }
            logPart(m, kHeader);
            logRead(kHeader);
            if (body > 0) {
                logPart(m + kHeader, body);
                logRead(body);
            }
            if (kept + kHeader + body <= sizeof messages) {
                memcpy(messages + kept, m, (size_t)(kHeader + body));
                kept += (size_t)(kHeader + body);
            }
            at += (size_t)(kHeader + body);
            ++done;
        }
        memmove(pending, pending + at, have - at);
        have -= at;
        if (done == 0) continue;
        writeAll(journal, messages + from, kept - from);
        if (durable) fdatasync(journal);
        memset(acks, '1', 4 * done);
        writeAll(conn, acks, 4 * done);
    }
    close(conn);

    refreshStamps();
    char recv[4096];
    snprintf(recv, sizeof recv, "%s/Recv/BIR%s.dat", root, day);
    char record[kMaxMessage + 2];
    for (size_t at = 0; at < kept;) {
        const int length = kHeader + bodyLength(messages + at + 58);
        memcpy(record, messages + at, (size_t)length);
        memcpy(record + length, "\r\n", 2);
        const int fd = open(recv, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            writeAll(fd, record, (size_t)length + 2);
            close(fd);
        }
        static char lines[4096 + kMaxMessage + 128];
        int k = snprintf(lines, sizeof lines, "%sRecv File Save : [%s]\r\n%s  %.7s [", stamp, recv, stamp, record + 58);
        memcpy(lines + k, record, (size_t)length + 2);
        k += length + 2;
        memcpy(lines + k, "]\r\n", 3);
        appendLine("ZezOradedFRecv.log", lines, (size_t)k + 3);
        at += (size_t)length;
    }
    if (durable && kept > 0) syncPath(recv);
    if (kept > 0) {
        ftruncate(journal, 0);
        if (durable) fdatasync(journal);
    }
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: inbound_floor ROOT durable|unsynced\n");
        return 2;
    }
    root = argv[1];
    durable = strcmp(argv[2], "durable") == 0;
    signal(SIGPIPE, SIG_IGN);
    char path[4096];
    snprintf(path, sizeof path, "%s/floor.journal", root);
    const int journal = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    const int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (journal < 0 || bind(lfd, (struct sockaddr*)&a, sizeof a) != 0 || listen(lfd, 128) != 0 ||
        getsockname(lfd, (struct sockaddr*)&a, &len) != 0) {
        perror("inbound_floor");
        return 1;
    }
    printf("%u\n", ntohs(a.sin_port));
    fflush(stdout);
    for (;;) {
        const int conn = accept4(lfd, NULL, NULL, SOCK_CLOEXEC);
        if (conn < 0) continue;
        serve(conn, journal);
    }
}
