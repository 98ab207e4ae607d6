// A second process for the tests of the install lock.
//
//   tw-test-hold-lock hold DIR   takes the lock on DIR, prints "locked", and keeps it
//                                until its standard input ends (or it is killed)
//   tw-test-hold-lock try DIR    takes the lock and lets it go at once
//
// Exit status 0 when the lock was taken, 3 when another process holds it, 1 when DIR
// cannot be opened, 2 for a usage error. The lock is the one the install run takes: an
// exclusive flock on the directory itself.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 3 || (std::strcmp(argv[1], "hold") != 0 && std::strcmp(argv[1], "try") != 0)) {
        std::fputs("usage: tw-test-hold-lock hold|try DIR\n", stderr);
        return 2;
    }
    const int fd = ::open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        std::perror(argv[2]);
        return 1;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK ? 3 : 1;
    if (std::strcmp(argv[1], "try") == 0) return 0;
    std::puts("locked");
    std::fflush(stdout);
    char buf[64];
    while (::read(0, buf, sizeof buf) > 0) {
    }
    return 0;
}
