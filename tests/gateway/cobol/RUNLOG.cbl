       >>SOURCE FORMAT IS FREE
*> RUNLOG: a job that records each of its runs. The request is a token
*> and a number of milliseconds, "TOKEN MS". The program first appends
*> one line "TOKEN PID NODE" to the file that the environment variable
*> VNL_TEST_RUN_LOG names (NODE: the variable VNL_TEST_NODE), then sleeps
*> MS milliseconds, then answers "TOKEN PID". A run that started is on
*> record whether or not it got to answer, so a job run twice shows two
*> lines.
*>
*> The runs on every node append to one local file: the runtime opens
*> it O_APPEND and writes the buffered line with one write(2) at CLOSE,
*> so lines never interleave. OPEN takes a non-blocking lock on the whole
*> file for the moment it is open and answers 61 while another run holds
*> it: the open is tried again. A run that cannot record ends the run
*> unit, so its job fails rather than running unrecorded.
IDENTIFICATION DIVISION.
PROGRAM-ID. RUNLOG.

ENVIRONMENT DIVISION.
INPUT-OUTPUT SECTION.
FILE-CONTROL.
    SELECT OPTIONAL RUN-LOG ASSIGN TO WS-PATH
        ORGANIZATION LINE SEQUENTIAL
        FILE STATUS WS-STATUS.

DATA DIVISION.
FILE SECTION.
FD RUN-LOG.
01 RUN-LINE       PIC X(160).

WORKING-STORAGE SECTION.
01 WS-PATH        PIC X(1024).
01 WS-NODE        PIC X(32).
01 WS-STATUS      PIC XX.
01 WS-WRITTEN     PIC XX.
01 WS-TOKEN       PIC X(64).
01 WS-MS-TEXT     PIC X(16).
01 WS-NANOS       BINARY-DOUBLE.
01 WS-PAUSE       BINARY-DOUBLE VALUE 1000000.
01 WS-TRIES       BINARY-LONG.
01 WS-PID         BINARY-LONG.
01 WS-PID-TEXT    PIC Z(9)9.
01 WS-PTR         BINARY-LONG.

LINKAGE SECTION.
COPY VNLLINK.

PROCEDURE DIVISION USING L-VERSION L-SES-PTR L-SES-LEN L-REQ-PTR
                         L-REQ-LEN L-RES-PTR L-RES-LEN L-PROGRESS.
MAIN.
    SET ADDRESS OF L-REQ TO L-REQ-PTR
    SET ADDRESS OF L-RES TO L-RES-PTR
    MOVE SPACES TO WS-TOKEN WS-MS-TEXT
    IF L-REQ-LEN > 0 AND L-REQ-LEN <= 80
        UNSTRING L-REQ(1:L-REQ-LEN) DELIMITED BY ALL SPACE
            INTO WS-TOKEN WS-MS-TEXT
        END-UNSTRING
    END-IF
    IF WS-TOKEN = SPACES
        MOVE "RUNLOG needs the request ""TOKEN MS""" TO RUN-LINE
        PERFORM ABANDON
    END-IF
    CALL "C$GETPID" RETURNING WS-PID
    MOVE WS-PID TO WS-PID-TEXT
    ACCEPT WS-NODE FROM ENVIRONMENT "VNL_TEST_NODE"
    ACCEPT WS-PATH FROM ENVIRONMENT "VNL_TEST_RUN_LOG"
    IF WS-PATH = SPACES
        MOVE "RUNLOG needs VNL_TEST_RUN_LOG, the file of its runs" TO RUN-LINE
        PERFORM ABANDON
    END-IF

    PERFORM VARYING WS-TRIES FROM 1 BY 1 UNTIL WS-TRIES > 2000
        OPEN EXTEND RUN-LOG
        IF WS-STATUS NOT = "61"
            EXIT PERFORM
        END-IF
        CALL "CBL_GC_NANOSLEEP" USING WS-PAUSE
    END-PERFORM
    IF WS-STATUS NOT = "00" AND WS-STATUS NOT = "05"
        MOVE SPACES TO RUN-LINE
        STRING "RUNLOG cannot open its runs' file, status " WS-STATUS
            DELIMITED BY SIZE INTO RUN-LINE
        PERFORM ABANDON
    END-IF
    MOVE SPACES TO RUN-LINE
    STRING FUNCTION TRIM(WS-TOKEN) " " FUNCTION TRIM(WS-PID-TEXT) " "
           FUNCTION TRIM(WS-NODE)
        DELIMITED BY SIZE INTO RUN-LINE
    WRITE RUN-LINE
    MOVE WS-STATUS TO WS-WRITTEN
    CLOSE RUN-LOG
    IF WS-WRITTEN NOT = "00" OR WS-STATUS NOT = "00"
        MOVE SPACES TO RUN-LINE
        STRING "RUNLOG cannot write its runs' file, status " WS-WRITTEN
               "/" WS-STATUS
            DELIMITED BY SIZE INTO RUN-LINE
        PERFORM ABANDON
    END-IF

    COMPUTE WS-NANOS = FUNCTION NUMVAL(WS-MS-TEXT) * 1000000
    IF WS-NANOS > 0
        CALL "CBL_GC_NANOSLEEP" USING WS-NANOS
    END-IF
    MOVE 1 TO WS-PTR
    STRING FUNCTION TRIM(WS-TOKEN) " " FUNCTION TRIM(WS-PID-TEXT) X"00"
        DELIMITED BY SIZE INTO L-RES(1:L-RES-LEN) WITH POINTER WS-PTR
    END-STRING
    GOBACK.

*> Ends the run unit with the message in RUN-LINE as the failure's text.
ABANDON.
    MOVE 1 TO WS-PTR
    STRING FUNCTION TRIM(RUN-LINE) X"00"
        DELIMITED BY SIZE INTO L-RES(1:L-RES-LEN) WITH POINTER WS-PTR
    END-STRING
    STOP RUN.
