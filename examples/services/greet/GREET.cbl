       >>SOURCE FORMAT IS FREE
*> GREET: the hello service written as a record service. The gateway
*> turns the request {"name": "Ada"} into GREET-REQUEST (a missing name
*> is "world", the VALUE of its field) and GREET-RESPONSE into
*>   {"greeting": "Hello, Ada!", "user": "ada", "name_length": 3}
*> with the user that the session's environ sets as DEMO_USER. No JSON
*> is parsed or written here: the program reads and writes records.
IDENTIFICATION DIVISION.
PROGRAM-ID. GREET.

DATA DIVISION.
WORKING-STORAGE SECTION.
01 WS-NAME-LEN    BINARY-LONG.

LINKAGE SECTION.
COPY VNLLINKR.
COPY GREETREQ.
COPY GREETRES.

PROCEDURE DIVISION USING L-VERSION L-SES-PTR L-SES-LEN L-REQ-PTR
                         L-REQ-LEN L-RES-PTR L-RES-LEN L-PROGRESS.
MAIN.
    SET ADDRESS OF GREET-REQUEST TO L-REQ-PTR
    SET ADDRESS OF GREET-RESPONSE TO L-RES-PTR
    MOVE SPACES TO GREETING GREET-USER
    COMPUTE WS-NAME-LEN =
        FUNCTION LENGTH(FUNCTION TRIM(GREET-NAME TRAILING))
    IF GREET-NAME = SPACES
        MOVE "world" TO GREET-NAME
        MOVE 5 TO WS-NAME-LEN
    END-IF
    STRING "Hello, " GREET-NAME(1:WS-NAME-LEN) "!"
        DELIMITED BY SIZE INTO GREETING
    END-STRING
    MOVE WS-NAME-LEN TO NAME-LENGTH
    ACCEPT GREET-USER FROM ENVIRONMENT "DEMO_USER"
        ON EXCEPTION
            MOVE "nobody" TO GREET-USER
    END-ACCEPT
    IF GREET-USER = SPACES
        MOVE "nobody" TO GREET-USER
    END-IF
    GOBACK.
