/*
 * Starts the program by calling vnl_cobol_process with isbatch false.
 */
#include "modcobol/main_routine.h"

int main() { vnl::vnl_cobol_process(/*isbatch=*/false); }
