      *> Answers with the user-defined function LIBFUNC of 21, which
      *> only a CODE_PREFIX directory holds.
       IDENTIFICATION DIVISION.
       PROGRAM-ID. USEFUNC.
       ENVIRONMENT DIVISION.
       CONFIGURATION SECTION.
       REPOSITORY.
           FUNCTION LIBFUNC.
       DATA DIVISION.
       WORKING-STORAGE SECTION.
       01 WS-N PIC 9(4) VALUE 21.
       LINKAGE SECTION.
       COPY VNLLINK.
       PROCEDURE DIVISION USING L-VERSION L-SES-PTR L-SES-LEN
                                L-REQ-PTR L-REQ-LEN L-RES-PTR
                                L-RES-LEN.
           SET ADDRESS OF L-RES TO L-RES-PTR
           STRING FUNCTION LIBFUNC(WS-N) X"00" DELIMITED BY SIZE
               INTO L-RES(1:L-RES-LEN)
           END-STRING
           GOBACK.
