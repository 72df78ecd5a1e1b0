       >>SOURCE FORMAT IS FREE
*> HELLO: a JSON service. The request is a JSON object with a member
*> "name", such as {"name": "Ada"}; the answer greets that name (or the
*> world), names the user that the session's environ sets as DEMO_USER,
*> and hands back the session document as the program received it:
*>   {"greeting": "Hello, Ada!", "user": "ada", "session": {"ses": ...}}
*> The name is taken up to its closing quote and the user as given, each
*> with backslashes and quotes replaced, so the answer stays valid JSON.
IDENTIFICATION DIVISION.
PROGRAM-ID. HELLO.

DATA DIVISION.
WORKING-STORAGE SECTION.
01 WS-NAME        PIC X(200).
01 WS-NAME-LEN    BINARY-LONG.
01 WS-USER        PIC X(200).
01 WS-USER-LEN    BINARY-LONG.
01 WS-SKIP        PIC X(200).
01 WS-BEFORE      BINARY-LONG.
01 WS-START       BINARY-LONG.
01 WS-PTR         BINARY-LONG.

LINKAGE SECTION.
COPY VNLLINKV.

PROCEDURE DIVISION USING L-VERSION L-SES-PTR L-SES-LEN L-REQ-PTR
                         L-REQ-LEN L-RES-PTR L-RES-LEN L-PROGRESS.
MAIN.
    SET ADDRESS OF L-SES TO L-SES-PTR
    SET ADDRESS OF L-REQ TO L-REQ-PTR
    SET ADDRESS OF L-RES TO L-RES-PTR
    PERFORM FIND-NAME
    PERFORM FIND-USER
    PERFORM ANSWER
    GOBACK.

FIND-NAME.
    MOVE "world" TO WS-NAME
    MOVE 5 TO WS-NAME-LEN
    IF L-REQ-LEN = 0
        EXIT PARAGRAPH
    END-IF
    MOVE 0 TO WS-BEFORE
    INSPECT L-REQ TALLYING WS-BEFORE
        FOR CHARACTERS BEFORE INITIAL '"name"'
    *> After "name": the colon, the opening quote, the name, its quote.
    COMPUTE WS-START = WS-BEFORE + 7
    IF WS-START > L-REQ-LEN
        EXIT PARAGRAPH
    END-IF
    MOVE SPACES TO WS-NAME
    MOVE 0 TO WS-NAME-LEN
    UNSTRING L-REQ(WS-START:L-REQ-LEN - WS-START + 1) DELIMITED BY '"'
        INTO WS-SKIP WS-NAME COUNT IN WS-NAME-LEN
    END-UNSTRING
    IF WS-NAME-LEN = 0
        MOVE "world" TO WS-NAME
        MOVE 5 TO WS-NAME-LEN
    END-IF
    *> COUNT IN counts the whole name; WS-NAME holds its first 200 bytes.
    IF WS-NAME-LEN > LENGTH OF WS-NAME
        MOVE LENGTH OF WS-NAME TO WS-NAME-LEN
    END-IF
    INSPECT WS-NAME REPLACING ALL "\" BY "/".

FIND-USER.
    MOVE SPACES TO WS-USER
    ACCEPT WS-USER FROM ENVIRONMENT "DEMO_USER"
        ON EXCEPTION
            MOVE "nobody" TO WS-USER
    END-ACCEPT
    INSPECT WS-USER REPLACING ALL "\" BY "/" ALL '"' BY "'"
    COMPUTE WS-USER-LEN = FUNCTION LENGTH(FUNCTION TRIM(WS-USER TRAILING))
    IF WS-USER = SPACES
        MOVE "nobody" TO WS-USER
        MOVE 6 TO WS-USER-LEN
    END-IF.

ANSWER.
    MOVE 1 TO WS-PTR
    STRING '{"greeting": "Hello, ' WS-NAME(1:WS-NAME-LEN)
           '!", "user": "' WS-USER(1:WS-USER-LEN)
           '", "session": ' L-SES '}'
        DELIMITED BY SIZE
        INTO L-RES WITH POINTER WS-PTR
    END-STRING
    *> The response ends at its first zero byte, unless it fills the buffer.
    IF WS-PTR <= L-RES-LEN
        MOVE X"00" TO L-RES-BYTE(WS-PTR)
    END-IF.
