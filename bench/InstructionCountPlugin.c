// instruction-count: a plug-in for qemu-user (7.x, plug-in interface version 1) that counts the
// guest instructions executed, in all, per guest thread and per translated block of guest code,
// and writes the counts to a file twice a second and at the guest's end, with the time they were
// read, so that a script can take the instructions spent in a window of time
// (scripts/board-figures). Debian's qemu-user supports plug-ins but ships none, so the few calls
// used are declared here.
//   qemu-mipsel -plugin build/board-figures/libinsncount.so,out=/tmp/insns ...
// The file (replaced whole each time, written beside it and renamed):
//   time NANOSECONDS      (CLOCK_MONOTONIC when the counts were read)
//   total N
//   thread TID N          (TID: the host thread of a guest thread, /proc/<qemu pid>/task/TID)
//   block 0xADDRESS N     (the block's first guest address; one line per translation, so an
//                         address retranslated after a flush of qemu's cache comes again)
// Threads: the counting callback runs on every guest thread (one host thread each); the writer
// is a thread of its own, and translations happen on the guest threads. The counters are atomics
// added with relaxed order: each count is exact once the threads have run past it, and the writer
// reads each counter whole. A slot of the thread table is claimed once by its thread
// (compare-and-swap on its tid) and never freed. A block's record is pushed, complete, onto the
// list's head with a release compare-and-swap; the writer loads the head with acquire and walks
// the records, which are never changed but for their counters, nor freed. The file is written by
// the writer and, at the end, by the exiting guest thread: s_writeLock makes them take turns.
#define _GNU_SOURCE  // pthread_setname_np
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#define PLUGIN_EXPORT __attribute__((visibility("default")))

typedef uint64_t qemu_plugin_id_t;
struct qemu_plugin_tb;
typedef void (*tb_trans_cb_t)(qemu_plugin_id_t id, struct qemu_plugin_tb* tb);
typedef void (*vcpu_udata_cb_t)(unsigned int vcpuIndex, void* userdata);
enum { CB_NO_REGS = 0 };

void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, tb_trans_cb_t cb);
void qemu_plugin_register_vcpu_tb_exec_cb(struct qemu_plugin_tb* tb, vcpu_udata_cb_t cb, int flags,
                                          void* userdata);
typedef void (*udata_cb_t)(qemu_plugin_id_t id, void* userdata);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, udata_cb_t cb, void* userdata);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb* tb);
uint64_t qemu_plugin_tb_vaddr(const struct qemu_plugin_tb* tb);

PLUGIN_EXPORT int qemu_plugin_version = 1;

enum { THREADS = 512 };

struct Block {
    uint64_t vaddr;
    uint32_t insns;
    _Atomic uint64_t executed;  // instructions
    struct Block* next;
};

struct ThreadSlot {
    _Atomic long tid;  // 0 while free
    _Atomic uint64_t insns;
};

static struct Block* _Atomic s_blocks;
static struct ThreadSlot s_threads[THREADS];
static _Atomic uint64_t s_unslotted;  // threads beyond the table
static char s_out[4096];
static pthread_mutex_t s_writeLock = PTHREAD_MUTEX_INITIALIZER;  // the file and its .tmp
static _Thread_local struct ThreadSlot* t_slot;

static struct ThreadSlot* claimSlot(void) {
    const long tid = (long)syscall(SYS_gettid);
    for (int i = 0; i < THREADS; ++i) {
        long expected = 0;
        if (atomic_compare_exchange_strong(&s_threads[i].tid, &expected, tid)) {
            return &s_threads[i];
        }
    }
    return NULL;
}

static void onBlock(unsigned int vcpuIndex, void* userdata) {
    (void)vcpuIndex;
    struct Block* b = userdata;
    atomic_fetch_add_explicit(&b->executed, b->insns, memory_order_relaxed);
    if (t_slot == NULL) t_slot = claimSlot();
    if (t_slot != NULL) {
        atomic_fetch_add_explicit(&t_slot->insns, b->insns, memory_order_relaxed);
    } else {
        atomic_fetch_add_explicit(&s_unslotted, b->insns, memory_order_relaxed);
    }
}

// A block is translated once (again after a flush of the translation cache); its record lives
// as long as the process.
static void onTranslate(qemu_plugin_id_t id, struct qemu_plugin_tb* tb) {
    (void)id;
    struct Block* b = malloc(sizeof(*b));
    if (b == NULL) return;
    b->vaddr = qemu_plugin_tb_vaddr(tb);
    b->insns = (uint32_t)qemu_plugin_tb_n_insns(tb);
    atomic_init(&b->executed, 0);
    b->next = atomic_load_explicit(&s_blocks, memory_order_relaxed);
    while (!atomic_compare_exchange_weak_explicit(&s_blocks, &b->next, b, memory_order_release,
                                                  memory_order_relaxed)) {
    }
    qemu_plugin_register_vcpu_tb_exec_cb(tb, onBlock, CB_NO_REGS, b);
}

static void writeCountsLocked(void) {
    char tmp[sizeof(s_out) + 8];
    snprintf(tmp, sizeof(tmp), "%s.tmp", s_out);
    FILE* f = fopen(tmp, "w");
    if (f == NULL) return;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t total = atomic_load_explicit(&s_unslotted, memory_order_relaxed);
    for (int i = 0; i < THREADS; ++i) {
        total += atomic_load_explicit(&s_threads[i].insns, memory_order_relaxed);
    }
    fprintf(f, "time %lld\ntotal %llu\n", (long long)now.tv_sec * 1000000000LL + now.tv_nsec,
            (unsigned long long)total);
    for (int i = 0; i < THREADS; ++i) {
        const long tid = atomic_load(&s_threads[i].tid);
        if (tid == 0) break;
        fprintf(
            f, "thread %ld %llu\n", tid,
            (unsigned long long)atomic_load_explicit(&s_threads[i].insns, memory_order_relaxed));
    }
    for (const struct Block* b = atomic_load_explicit(&s_blocks, memory_order_acquire); b != NULL;
         b = b->next) {
        const uint64_t n = atomic_load_explicit(&b->executed, memory_order_relaxed);
        if (n != 0)
            fprintf(f, "block 0x%llx %llu\n", (unsigned long long)b->vaddr, (unsigned long long)n);
    }
    if (fclose(f) == 0) rename(tmp, s_out);
}

static void writeCounts(void) {
    pthread_mutex_lock(&s_writeLock);
    writeCountsLocked();
    pthread_mutex_unlock(&s_writeLock);
}

// The last counts, when the guest ends.
static void onExit(qemu_plugin_id_t id, void* userdata) {
    (void)id;
    (void)userdata;
    writeCounts();
}

static void* writer(void* arg) {
    (void)arg;
    const struct timespec period = {0, 500 * 1000 * 1000};
    for (;;) {
        writeCounts();
        nanosleep(&period, NULL);
    }
    return NULL;
}

PLUGIN_EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const void* info, int argc,
                                      char** argv) {
    (void)info;
    for (int i = 0; i < argc; ++i) {
        if (strncmp(argv[i], "out=", 4) == 0) snprintf(s_out, sizeof(s_out), "%s", argv[i] + 4);
    }
    if (s_out[0] == '\0') {
        fprintf(stderr, "instruction-count: give the output file as out=PATH\n");
        return -1;
    }
    pthread_t t;
    if (pthread_create(&t, NULL, writer, NULL) != 0) return -1;
    pthread_setname_np(t, "insn-count");
    pthread_detach(t);
    qemu_plugin_register_vcpu_tb_trans_cb(id, onTranslate);
    qemu_plugin_register_atexit_cb(id, onExit, NULL);
    return 0;
}
