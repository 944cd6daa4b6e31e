/*
 * Allocation-failure injection for the test build of the module (CMake option
 * VIRED_FAULT_INJECTION); never part of the shipped library.
 *
 * The module is linked with --wrap for calloc, malloc, realloc, free and
 * fopen, so that its own heap calls (the engine's, the reader's and the
 * module's) and its stream opens come here, while the interpreter and every other library keep theirs. Each heap
 * allocation, and each allocation point of the Python result that the module
 * marks with vired_fault_step(), is one "step"; the test arms step n, runs a
 * call, and sees that step fail as if memory had run out.
 *
 * The counters live in this small shared library of their own, so that the
 * module's list of exported names is the same in the test build as in the
 * shipped one; a test reaches the functions below through the module's handle,
 * whose dependencies dlsym() searches too. Nothing here allocates on the
 * module's behalf.
 */
#ifndef VIRED_FAULT_H
#define VIRED_FAULT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VIRED_FAULT_HEAP 0   /* a calloc, malloc or realloc of the module */
#define VIRED_FAULT_PYTHON 1 /* an allocation point of the Python result */
#define VIRED_FAULT_STREAM 2 /* an fopen of the module: the C library allocates the FILE */

/* Counts one Python step; returns 1 when it is the armed one and must fail. */
int vired_fault_step(void);

/* Starts counting steps again from 1, disarmed, with an empty log. */
void vired_fault_reset(void);
/* Step n (counted since the reset) fails; 0 disarms. */
void vired_fault_fail_at(uint64_t n);
/* Steps, and heap allocations among them, since the reset. */
uint64_t vired_fault_steps(void);
uint64_t vired_fault_allocations(void);
/* Blocks allocated through the module and not yet released through it,
   counted from the load of the library (a block the caller frees with libc's
   own free stays counted). */
int64_t vired_fault_live(void);
/* 1 when the armed step was reached and failed since the reset. */
int vired_fault_failed(void);

/* Step k (1-based, the first VIRED_FAULT_LOG_SIZE since the reset): its kind,
   the bytes asked for, and the return address of the call. 0 when k is out of
   range. */
#define VIRED_FAULT_LOG_SIZE 4096
int vired_fault_step_info(uint64_t k, int *kind, uint64_t *size, uintptr_t *caller);
/* The call stack of the step that failed, innermost first: up to `max` return
   addresses, the count returned. */
int vired_fault_failed_trace(uintptr_t *frames, int max);

#ifdef __cplusplus
}
#endif

#endif /* VIRED_FAULT_H */
