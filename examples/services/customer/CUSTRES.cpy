      *> The answer of the customer service. CR-STATUS becomes the HTTP
      *> status (200 when 0; 404 for an unknown customer) and is not part
      *> of the JSON; the table holds CR-ORDER-COUNT orders, newest first.
       01 CUSTOMER-RESPONSE.
          05 CR-STATUS        PIC 999.
          05 CR-CUSTOMER-ID   PIC 9(6).
          05 CR-NAME          PIC X(30).
          05 CR-CITY          PIC X(20).
          05 CR-BALANCE       PIC S9(7)V99 COMP-3.
          05 CR-CREDIT-LIMIT  PIC 9(7)V99 COMP-3.
          05 CR-ERROR         PIC X(60).
          05 CR-ORDER-COUNT   PIC 99 COMP-5.
          05 CR-ORDERS        OCCURS 0 TO 10 TIMES
                              DEPENDING ON CR-ORDER-COUNT.
             10 CR-ORDER-ID   PIC 9(8).
             10 CR-ORDER-DATE PIC X(10).
             10 CR-AMOUNT     PIC S9(7)V99 COMP-3.
