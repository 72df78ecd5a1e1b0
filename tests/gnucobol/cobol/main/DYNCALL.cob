      *> Reaches programs of the CODE_PREFIX directories in the form of
      *> dynamic call that the request names, and answers with what the
      *> callee wrote (CALLEE writes "CALLEE-<n>", TALLY counts its calls).
       IDENTIFICATION DIVISION.
       PROGRAM-ID. DYNCALL.
       DATA DIVISION.
       WORKING-STORAGE SECTION.
       01 WS-NAME  PIC X(30) VALUE "CALLEE".
       01 WS-PROC  USAGE PROGRAM-POINTER.
       01 WS-PTR   USAGE POINTER.
       01 WS-COUNT PIC 9.
       LINKAGE SECTION.
       COPY VNLLINK.
       PROCEDURE DIVISION USING L-VERSION L-SES-PTR L-SES-LEN
                                L-REQ-PTR L-REQ-LEN L-RES-PTR
                                L-RES-LEN.
           SET ADDRESS OF L-REQ TO L-REQ-PTR
           SET ADDRESS OF L-RES TO L-RES-PTR
           EVALUATE L-REQ(1:L-REQ-LEN)
             WHEN "CALL-LITERAL"
               CALL "CALLEE" USING L-RES
             WHEN "CALL-IDENTIFIER"
               CALL WS-NAME USING L-RES
             WHEN "ENTRY-LITERAL"
               SET WS-PROC TO ENTRY "CALLEE"
               CALL WS-PROC USING L-RES
             WHEN "ENTRY-IDENTIFIER"
               SET WS-PROC TO ENTRY WS-NAME
               CALL WS-PROC USING L-RES
             WHEN "C-RESOLVE"
               CALL STATIC "cob_resolve" USING BY CONTENT Z"CALLEE"
                   RETURNING WS-PTR
               SET WS-PROC TO WS-PTR
               CALL WS-PROC USING L-RES
             WHEN "CANCEL-IDENTIFIER"
               MOVE "TALLY" TO WS-NAME
               CALL WS-NAME USING WS-COUNT
               MOVE WS-COUNT TO L-RES(1:1)
               CALL WS-NAME USING WS-COUNT
               MOVE WS-COUNT TO L-RES(2:1)
               CANCEL WS-NAME
               CALL WS-NAME USING WS-COUNT
               MOVE WS-COUNT TO L-RES(3:1)
               MOVE X"00" TO L-RES(4:1)
             WHEN "MISSING-ON-EXCEPTION"
               MOVE "NOSUCHPGM" TO WS-NAME
               CALL WS-NAME
                 ON EXCEPTION
                   STRING "NOT FOUND" X"00" DELIMITED BY SIZE
                       INTO L-RES
                   END-STRING
               END-CALL
             WHEN "MISSING-IDENTIFIER"
               MOVE "NOSUCHPGM" TO WS-NAME
               CALL WS-NAME
           END-EVALUATE
           GOBACK.
