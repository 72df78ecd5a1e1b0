      *> CALLs CALLEE, wherever CODE_PREFIX finds it, with the response
      *> buffer, and appends "+CALLER".
       IDENTIFICATION DIVISION.
       PROGRAM-ID. CALLER.
       DATA DIVISION.
       WORKING-STORAGE SECTION.
       01 WS-POS BINARY-LONG.
       LINKAGE SECTION.
       COPY VNLLINK.
       PROCEDURE DIVISION USING L-VERSION L-SES-PTR L-SES-LEN
                                L-REQ-PTR L-REQ-LEN L-RES-PTR
                                L-RES-LEN.
           SET ADDRESS OF L-RES TO L-RES-PTR
           CALL "CALLEE" USING L-RES
           MOVE 1 TO WS-POS
           INSPECT L-RES(1:L-RES-LEN) TALLYING WS-POS
               FOR CHARACTERS BEFORE INITIAL X"00"
           STRING "+CALLER" X"00" DELIMITED BY SIZE
                  INTO L-RES(1:L-RES-LEN) WITH POINTER WS-POS
           END-STRING
           GOBACK.
