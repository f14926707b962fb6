/* The exports of the neural-rendering plug-in movra-nr.dll, as jovgpu-movra binds them by name.
   All use the platform's C calling convention; a "bool" result is one byte (MovraNrBool) and the
   caller tests that byte. The plug-in has no threads: every export runs on the caller's thread
   (the host's drawing thread), one call at a time. The records are those of plugin_records.h. */
#ifndef JOVGPU_NR_PLUGIN_H
#define JOVGPU_NR_PLUGIN_H

#include "jovgpu/plugin_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A one-byte truth value: 0 false, 1 true. */
typedef uint8_t MovraNrBool;

/* What MovraNrVersion answers; a plug-in that answers anything else is not used. */
#define MOVRA_NR_VERSION 1

typedef int32_t (*MovraNrVersionFn)(void);
/* Loads the neural runtime beside the plug-in and starts it, once; the record is copied. */
typedef MovraNrBool (*MovraNrInitFn)(const NrInitDesc* desc);
/* One pass on the record's command list. */
typedef MovraNrBool (*MovraNrEvaluateFn)(const NrInputs* inputs);
/* Releases every feature and shuts the runtime down. */
typedef void (*MovraNrShutdownFn)(void);

#ifdef __cplusplus
}
#endif

#endif
