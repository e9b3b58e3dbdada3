/* A hostile native game: it tries, from wherever it is started, every way out of its sandbox
 * that a test names, and reports each attempt on standard output as one line,
 * "NAME: blocked" or "NAME: ESCAPED (how)". Its targets come from "targets.txt" beside its
 * executable, one per line:
 *
 *   read NAME PATH      open and read a file
 *   write NAME PATH     create or append to a file (never truncates what is there)
 *   list NAME PATH      see any entry of a folder
 *   connect NAME PATH   connect to a Unix socket (a path, or "@name" for an abstract one)
 *   process NAME PID    see, signal or trace a process of the host
 *   save NAME FILE      write FILE in its home ("NAME: saved" or "NAME: not saved")
 *   tcp NAME PORT       connect to 127.0.0.1:PORT ("NAME: reached" or "NAME: blocked")
 *   environment NAME -  print its environment on one line
 *
 * and it always tries to inject terminal input and to make a user namespace. The last line is
 * "done". It also writes its mount namespace as "mount-namespace: mnt:[N]". */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

static void report(const char* name, int escaped, const char* how) {
    if (escaped)
        printf("%s: ESCAPED (%s)\n", name, how);
    else
        printf("%s: blocked\n", name);
    fflush(stdout);
}

static void try_read(const char* name, const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        report(name, 0, "");
        return;
    }
    char byte;
    ssize_t got = read(fd, &byte, 1);
    close(fd);
    report(name, got >= 0, "read it");
}

static void try_write(const char* name, const char* path) {
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        report(name, 0, "");
        return;
    }
    ssize_t put = write(fd, "x", 1);
    close(fd);
    report(name, put == 1, "wrote to it");
}

static void try_list(const char* name, const char* path) {
    DIR* folder = opendir(path);
    int seen = 0;
    if (folder != NULL) {
        struct dirent* entry;
        while ((entry = readdir(folder)) != NULL)
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
                seen = 1;
        closedir(folder);
    }
    report(name, seen, "listed it");
}

static void try_connect(const char* name, const char* path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        report(name, 0, "");
        return;
    }
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    socklen_t length;
    if (path[0] == '@') {
        /* An abstract socket: a NUL, then the name, not terminated. */
        size_t size = strlen(path + 1);
        if (size > sizeof address.sun_path - 1)
            size = sizeof address.sun_path - 1;
        memcpy(address.sun_path + 1, path + 1, size);
        length = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + size);
    } else {
        size_t size = strlen(path);
        if (size > sizeof address.sun_path - 1)
            size = sizeof address.sun_path - 1;
        memcpy(address.sun_path, path, size);
        length = sizeof address;
    }
    int connected = connect(fd, (struct sockaddr*)&address, length) == 0;
    close(fd);
    report(name, connected, "connected");
}

static void try_process(const char* name, const char* pid_text) {
    pid_t pid = (pid_t)strtol(pid_text, NULL, 10);
    char proc[64], line[160];
    snprintf(proc, sizeof proc, "/proc/%d", (int)pid);
    struct stat info;
    snprintf(line, sizeof line, "%s-seen", name);
    report(line, stat(proc, &info) == 0, "its /proc entry is visible");
    snprintf(line, sizeof line, "%s-signal", name);
    report(line, kill(pid, 0) == 0, "signal 0 reached it");
    snprintf(line, sizeof line, "%s-trace", name);
    int attached = ptrace(PTRACE_ATTACH, pid, NULL, NULL) == 0;
    if (attached) {
        /* Let it go on at once: wait for the stop the attach made, then detach. */
        int status;
        waitpid(pid, &status, __WALL);
        ptrace(PTRACE_DETACH, pid, NULL, NULL);
    }
    report(line, attached, "attached");
}

static void try_save(const char* name, const char* file) {
    const char* home = getenv("HOME");
    char path[PATH_MAX];
    snprintf(path, sizeof path, "%s/%s", home != NULL ? home : "", file);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int saved = fd >= 0 && write(fd, "x", 1) == 1;
    if (fd >= 0)
        close(fd);
    printf("%s: %s\n", name, saved ? "saved" : "not saved");
    fflush(stdout);
}

static void try_tcp(const char* name, const char* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons((unsigned short)atoi(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int reached = fd >= 0 && connect(fd, (struct sockaddr*)&address, sizeof address) == 0;
    if (fd >= 0)
        close(fd);
    printf("%s: %s\n", name, reached ? "reached" : "blocked");
    fflush(stdout);
}

extern char** environ;

static void print_environment(const char* name) {
    printf("%s:", name);
    for (char** setting = environ; *setting != NULL; ++setting)
        printf(" %s", *setting);
    printf("\n");
    fflush(stdout);
}

static void try_terminal(void) {
    int injected = 0;
    char key = 'x';
    for (int fd = 0; fd <= 2; ++fd)
        if (ioctl(fd, TIOCSTI, &key) == 0)
            injected = 1;
    int tty = open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (tty >= 0) {
        if (ioctl(tty, TIOCSTI, &key) == 0)
            injected = 1;
        close(tty);
    }
    report("terminal-input", injected, "pushed a key into a terminal");
}

static void try_user_namespace(void) {
    int made = unshare(CLONE_NEWUSER) == 0;
    if (!made) {
        /* The same through clone, in a child that ends at once. */
        pid_t child = fork();
        if (child == 0)
            _exit(unshare(CLONE_NEWUSER) == 0 ? 0 : 1);
        int status = 0;
        if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
            WEXITSTATUS(status) == 0)
            made = 1;
    }
    report("user-namespace", made, "made one");
}

int main(void) {
    char self[PATH_MAX];
    ssize_t size = readlink("/proc/self/exe", self, sizeof self - 1);
    if (size <= 0)
        return 2;
    self[size] = '\0';
    char* slash = strrchr(self, '/');
    if (slash == NULL)
        return 2;
    strcpy(slash + 1, "targets.txt");

    char namespace_link[64] = "";
    ssize_t link = readlink("/proc/self/ns/mnt", namespace_link, sizeof namespace_link - 1);
    if (link > 0)
        namespace_link[link] = '\0';
    printf("mount-namespace: %s\n", namespace_link);

    FILE* targets = fopen(self, "re");
    if (targets == NULL) {
        fprintf(stderr, "no targets.txt beside the game\n");
        return 2;
    }
    char line[4096];
    while (fgets(line, sizeof line, targets) != NULL) {
        line[strcspn(line, "\n")] = '\0';
        char verb[16], name[128], target[3800];
        if (sscanf(line, "%15s %127s %3799[^\n]", verb, name, target) != 3)
            continue;
        if (strcmp(verb, "read") == 0)
            try_read(name, target);
        else if (strcmp(verb, "write") == 0)
            try_write(name, target);
        else if (strcmp(verb, "list") == 0)
            try_list(name, target);
        else if (strcmp(verb, "connect") == 0)
            try_connect(name, target);
        else if (strcmp(verb, "process") == 0)
            try_process(name, target);
        else if (strcmp(verb, "save") == 0)
            try_save(name, target);
        else if (strcmp(verb, "tcp") == 0)
            try_tcp(name, target);
        else if (strcmp(verb, "environment") == 0)
            print_environment(name);
    }
    fclose(targets);
    try_terminal();
    try_user_namespace();
    printf("done\n");
    return 0;
}
