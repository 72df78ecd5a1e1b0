      *> A request record with one field of each kind a JSON body fills,
      *> for the test that the generated schema and the gateway agree.
       01 SCHEMA-REQUEST.
          05 CODE-TEXT         PIC X(8).
          05 QUANTITY          PIC 9(4).
          05 PRICE             PIC S9(5)V99 COMP-3.
          05 RATE              PIC V999.
          05 COUNTER           PIC S9(9) COMP-5.
          05 TOTAL             PIC S9(11)V9 BINARY.
          05 KIND              PIC X.
             88 KIND-RETAIL    VALUE "R".
             88 KIND-WHOLESALE VALUE "W".
          05 ITEMS             OCCURS 3.
             10 ITEM-NAME      PIC X(4).
             10 ITEM-QTY       PIC 99.
          05 LINE-COUNT        PIC 9.
          05 ORDER-LINES       OCCURS 0 TO 4 DEPENDING ON LINE-COUNT.
             10 LINE-AMOUNT    PIC S999V9 SIGN LEADING SEPARATE.
