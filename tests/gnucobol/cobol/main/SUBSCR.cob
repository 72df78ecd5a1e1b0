      *> Compiled with runtime checks: subscript 5 of a table of 3 is a
      *> libcob runtime error.
       IDENTIFICATION DIVISION.
       PROGRAM-ID. SUBSCR.
       DATA DIVISION.
       WORKING-STORAGE SECTION.
       01 WS-TABLE.
          05 WS-ITEM PIC X OCCURS 3.
       01 WS-INDEX BINARY-LONG VALUE 5.
       PROCEDURE DIVISION.
           MOVE "A" TO WS-ITEM(WS-INDEX)
           GOBACK.
