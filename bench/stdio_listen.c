/*
 * stdio_listen.c - gives one TCP client to a stdio relay, as inetd would.
 *
 * Listens on 127.0.0.1:PORT, accepts one connection, makes it the standard
 * input and output of COMMAND and executes COMMAND in its place (no process or
 * copy in between), so that a client such as the benchmark kit's bt can drive
 * a relay that speaks on stdin/stdout (quorvel-relay --stdio, proxytunnel
 * without -a, socat STDIO). Small, so that the relay's peak memory is its own.
 *
 * usage: stdio_listen PORT COMMAND [ARGS...]     build: cc -O2 -o stdio_listen stdio_listen.c
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: stdio_listen PORT COMMAND [ARGS...]\n");
        return 2;
    }
    int one = 1;
    struct sockaddr_in addr = {0};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((unsigned short)atoi(argv[1]));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0 || setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0
        || bind(listener, (struct sockaddr *)&addr, sizeof addr) != 0 || listen(listener, 1) != 0) {
        perror("stdio_listen: listen");
        return 1;
    }
    int conn = accept(listener, NULL, NULL);
    if (conn < 0) {
        perror("stdio_listen: accept");
        return 1;
    }
    close(listener);
    if (dup2(conn, 0) < 0 || dup2(conn, 1) < 0) {
        perror("stdio_listen: dup2");
        return 1;
    }
    if (conn > 1)
        close(conn);
    execvp(argv[2], argv + 2);
    perror("stdio_listen: exec");
    return 127;
}
