      *> Calls the C library's exit with 3, as C code a program calls
      *> might. Built with -fstatic-call: libcob's dynamic CALL finds no
      *> C library functions such as exit.
       IDENTIFICATION DIVISION.
       PROGRAM-ID. EXITCALL.
       PROCEDURE DIVISION.
           CALL "exit" USING BY VALUE 3
           GOBACK.
