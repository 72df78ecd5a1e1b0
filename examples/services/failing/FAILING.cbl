       >>SOURCE FORMAT IS FREE
*> FAILING: a service that fails on purpose, to show what the server gets
*> when a COBOL program does not return with GOBACK. The request "stop"
*> ends the run unit with STOP RUN after a message in the response
*> buffer, which the failure reply shows as its ExitMessage. Any other
*> request makes a subscript run past the end of its table: a runtime
*> error, since the build compiles this program with runtime checks
*> (-debug). Either way the worker answers with status 500 and then ends.
IDENTIFICATION DIVISION.
PROGRAM-ID. FAILING.

DATA DIVISION.
WORKING-STORAGE SECTION.
01 WS-TABLE.
   05 WS-ITEM     PIC X OCCURS 3.
01 WS-INDEX       BINARY-LONG.
01 WS-PTR         BINARY-LONG.

LINKAGE SECTION.
COPY VNLLINK.

PROCEDURE DIVISION USING L-VERSION L-SES-PTR L-SES-LEN L-REQ-PTR
                         L-REQ-LEN L-RES-PTR L-RES-LEN L-PROGRESS.
MAIN.
    SET ADDRESS OF L-REQ TO L-REQ-PTR
    SET ADDRESS OF L-RES TO L-RES-PTR
    IF L-REQ-LEN = 4 AND L-REQ(1:4) = "stop"
        MOVE 1 TO WS-PTR
        STRING "FAILING stopped the run unit on request" X"00"
            DELIMITED BY SIZE INTO L-RES(1:L-RES-LEN) WITH POINTER WS-PTR
        END-STRING
        STOP RUN
    END-IF
    *> One past the end of WS-TABLE.
    COMPUTE WS-INDEX = FUNCTION LENGTH(WS-TABLE) + 1
    MOVE "X" TO WS-ITEM(WS-INDEX)
    GOBACK.
