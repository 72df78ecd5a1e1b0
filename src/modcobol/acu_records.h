/* The C interface of the COBOL runtime library as the worker binds it: the two
 * published records and the signatures of the functions looked up by name.
 * Shared by the worker's runtime binding and by every runtime library that we
 * build ourselves (the GnuCOBOL edition, the scripted test double), so both
 * sides agree on the layout. Plain C, usable from C and C++. */
#ifndef VNL_MODCOBOL_ACU_RECORDS_H
#define VNL_MODCOBOL_ACU_RECORDS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One parameter handed to a COBOL program. The worker fills every field. */
typedef struct ARGUMENT_ENTRY {
  char* a_address;
  long a_length;
  short a_type;
  char a_digits;
  char a_scale;
  union {
    char* a_picture;
    short a_pass_type;
  } u;
} ARGUMENT_ENTRY;

/* One program call: set in full by the caller, exit fields written by the runtime. */
typedef struct A_COBOL_INFO {
  size_t a_cobol_info_size;
  char* pgm_name;
  int num_params;
  ARGUMENT_ENTRY* params;
  int exit_code;
  char* exit_msg;
  int signal_number;
  int call_error;
  long cobol_return_code;
  unsigned int no_stop : 1;
  unsigned int cache : 1;
  int debug_method;
  char* debug_method_string;
} A_COBOL_INFO;

/* Signatures of the exported functions; the trace level is the int `A_trace`.
 * Results other than those of acu_initv, acu_cobol and LCMalloc are ignored
 * by the worker. */
typedef int (*acu_initv_fn)(int argc, char** argv);
typedef int (*acu_cobol_fn)(A_COBOL_INFO* info);
typedef int (*acu_cancel_all_fn)(void);
typedef int (*acu_shutdown_fn)(void);
typedef int (*ACPutEnvironment_fn)(const char* name, unsigned long name_len, const char* value,
                                   unsigned long value_len, int flags);
typedef int (*ACResetUserEnvironment_fn)(void);
typedef void* (*LCMalloc_fn)(size_t size);
typedef void (*LCMfree_fn)(void* ptr);

/* Exit codes that acu_cobol leaves in A_COBOL_INFO.exit_code. */
enum {
  ACU_EXIT_PROGRAM = 1,
  ACU_REMOTE_CALL = 2,
  ACU_STOP_RUN = 3,
  ACU_CALL_ERROR = 4,
  ACU_SIGNAL = 5,
  ACU_FATAL_ERROR = 6,
  ACU_NONFATAL_ERROR = 7,
  ACU_DEBUGGER = 8
};

/* Call errors for exit code ACU_CALL_ERROR. */
enum { ACU_CS_SUCCESSFUL = 0, ACU_CS_MISSING = 1, ACU_CS_NOT_COBOL = 2 };

#ifdef __cplusplus
}
#endif

#endif
