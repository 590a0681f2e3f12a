/* A TCP proxy on loopback that holds every chunk of data for a fixed delay
 * before passing it on, in both directions: a nearby server made to look like
 * one across a network, at almost no CPU cost (one thread, epoll, one timerfd).
 *
 * Usage: latency_proxy UPSTREAM_HOST UPSTREAM_PORT DELAY_US
 * Listens on 127.0.0.1 on a port of the kernel's choice and prints
 * "port N" on standard output once it accepts connections. Each accepted
 * connection gets its own upstream connection. Runs until killed.
 *
 * Since the delay is the same for every chunk, chunks fall due in the order
 * they arrived: one FIFO across all connections keeps them, and the timer is
 * always armed for its head.
 */

#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#define MAX_PAIRS 512
#define CHUNK_SIZE 65536
#define TIMER_TAG UINT64_MAX
#define LISTEN_TAG (UINT64_MAX - 1)

/* One proxied connection: side 0 faces the client, side 1 the server. */
struct pair {
    int fd[2];
    int eof_forwarded[2]; /* the end of side i's data reached the other side */
    unsigned generation;  /* bumped on close, so stale chunks are dropped */
    int in_use;
};

/* Data read from side `from` of a pair, due for the other side at `due_ns`;
 * length 0 carries the end of that side's data. */
struct chunk {
    uint64_t due_ns;
    int pair;
    unsigned generation;
    int from;
    size_t length;
    struct chunk* next;
    char data[];
};

static struct pair pairs[MAX_PAIRS];
static struct chunk* queue_head;
static struct chunk* queue_tail;
static int epoll_fd;
static int timer_fd;
static uint64_t delay_ns;

static void die(const char* what) {
    perror(what);
    exit(1);
}

static uint64_t now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

static void arm_timer(void) {
    struct itimerspec spec;
    memset(&spec, 0, sizeof spec);
    if (queue_head != NULL) {
        /* An absolute time in the past fires at once; zero would disarm. */
        spec.it_value.tv_sec = (time_t)(queue_head->due_ns / 1000000000u);
        spec.it_value.tv_nsec = (long)(queue_head->due_ns % 1000000000u);
    }
    if (timerfd_settime(timer_fd, TFD_TIMER_ABSTIME, &spec, NULL) != 0) die("timerfd_settime");
}

static void enqueue(int pair, int from, const char* data, size_t length) {
    struct chunk* chunk = malloc(sizeof *chunk + length);
    if (chunk == NULL) die("malloc");
    chunk->due_ns = now_ns() + delay_ns;
    chunk->pair = pair;
    chunk->generation = pairs[pair].generation;
    chunk->from = from;
    chunk->length = length;
    chunk->next = NULL;
    if (length > 0) memcpy(chunk->data, data, length); /* data is NULL for an end of data */
    if (queue_tail != NULL) {
        queue_tail->next = chunk;
    } else {
        queue_head = chunk;
        arm_timer();
    }
    queue_tail = chunk;
}

static void close_pair(int index) {
    struct pair* p = &pairs[index];
    for (int side = 0; side < 2; ++side) {
        epoll_ctl(epoll_fd, EPOLL_CTL_DEL, p->fd[side], NULL);
        close(p->fd[side]);
    }
    p->in_use = 0;
    p->generation++;
}

/* Writes a whole chunk; the sockets are blocking and the chunks small. */
static void deliver(struct chunk* chunk) {
    struct pair* p = &pairs[chunk->pair];
    if (!p->in_use || p->generation != chunk->generation) return;
    const int to = 1 - chunk->from;
    if (chunk->length == 0) {
        shutdown(p->fd[to], SHUT_WR);
        p->eof_forwarded[chunk->from] = 1;
        if (p->eof_forwarded[0] && p->eof_forwarded[1]) close_pair(chunk->pair);
        return;
    }
    size_t sent = 0;
    while (sent < chunk->length) {
        ssize_t n = send(p->fd[to], chunk->data + sent, chunk->length - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return; /* the peer is gone; its own end of data will close the pair */
        }
        sent += (size_t)n;
    }
}

static void deliver_due_chunks(void) {
    uint64_t expirations;
    while (read(timer_fd, &expirations, sizeof expirations) > 0) {
    }
    const uint64_t now = now_ns();
    while (queue_head != NULL && queue_head->due_ns <= now) {
        struct chunk* chunk = queue_head;
        queue_head = chunk->next;
        if (queue_head == NULL) queue_tail = NULL;
        deliver(chunk);
        free(chunk);
    }
    arm_timer();
}

static void watch(int fd, uint64_t tag) {
    struct epoll_event event;
    memset(&event, 0, sizeof event);
    event.events = EPOLLIN;
    event.data.u64 = tag;
    if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0) die("epoll_ctl");
}

static void set_nodelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

static void accept_connection(int listener, const struct sockaddr_in* upstream) {
    int client = accept(listener, NULL, NULL);
    if (client < 0) return;
    int index = -1;
    for (int i = 0; i < MAX_PAIRS; ++i) {
        if (!pairs[i].in_use) {
            index = i;
            break;
        }
    }
    int server = socket(AF_INET, SOCK_STREAM, 0);
    if (index < 0 || server < 0 || connect(server, (const struct sockaddr*)upstream, sizeof *upstream) != 0) {
        if (server >= 0) close(server);
        close(client);
        return;
    }
    set_nodelay(client);
    set_nodelay(server);
    struct pair* p = &pairs[index];
    p->fd[0] = client;
    p->fd[1] = server;
    p->eof_forwarded[0] = p->eof_forwarded[1] = 0;
    p->in_use = 1;
    watch(client, (uint64_t)index * 2);
    watch(server, (uint64_t)index * 2 + 1);
}

static void read_side(int index, int side) {
    static char buffer[CHUNK_SIZE];
    struct pair* p = &pairs[index];
    /* Never blocks: an event left over from a slot closed and reused within
     * one epoll batch may find nothing to read. */
    ssize_t n = recv(p->fd[side], buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
        /* End of data (or a reset): stop watching this side and pass the
         * end on after the same delay as the data before it. */
        epoll_ctl(epoll_fd, EPOLL_CTL_DEL, p->fd[side], NULL);
        enqueue(index, side, NULL, 0);
        return;
    }
    enqueue(index, side, buffer, (size_t)n);
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: latency_proxy UPSTREAM_HOST UPSTREAM_PORT DELAY_US\n");
        return 2;
    }
    struct sockaddr_in upstream;
    memset(&upstream, 0, sizeof upstream);
    upstream.sin_family = AF_INET;
    upstream.sin_port = htons((uint16_t)atoi(argv[2]));
    if (inet_pton(AF_INET, argv[1], &upstream.sin_addr) != 1) die("inet_pton");
    delay_ns = (uint64_t)strtoull(argv[3], NULL, 10) * 1000u;
    signal(SIGPIPE, SIG_IGN);

    int listener = socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0) die("socket");
    struct sockaddr_in local;
    memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t local_length = sizeof local;
    if (bind(listener, (struct sockaddr*)&local, sizeof local) != 0) die("bind");
    if (listen(listener, 64) != 0) die("listen");
    if (getsockname(listener, (struct sockaddr*)&local, &local_length) != 0) die("getsockname");

    epoll_fd = epoll_create1(0);
    timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK);
    if (epoll_fd < 0 || timer_fd < 0) die("epoll/timerfd");
    watch(listener, LISTEN_TAG);
    watch(timer_fd, TIMER_TAG);

    printf("port %d\n", ntohs(local.sin_port));
    fflush(stdout);

    struct epoll_event events[64];
    for (;;) {
        int count = epoll_wait(epoll_fd, events, 64, -1);
        if (count < 0) {
            if (errno == EINTR) continue;
            die("epoll_wait");
        }
        for (int i = 0; i < count; ++i) {
            const uint64_t tag = events[i].data.u64;
            if (tag == TIMER_TAG) {
                deliver_due_chunks();
            } else if (tag == LISTEN_TAG) {
                accept_connection(listener, &upstream);
            } else {
                const int index = (int)(tag / 2);
                if (pairs[index].in_use) read_side(index, (int)(tag % 2));
            }
        }
    }
}
