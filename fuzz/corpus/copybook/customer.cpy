       01 CUSTREQ.
          05 CR-ID          PIC 9(6).
          05 CR-NAME        PIC X(20).
          05 CR-BAL         PIC S9(7)V99 COMP-3.
          05 CR-KIND        PIC X.
             88 CR-PERSON   VALUE "P".
             88 CR-COMPANY  VALUE "C".
          05 CR-F           COMP-2.
          05 CR-B           PIC S9(4) COMP SYNC.
          05 CR-COUNT       PIC 99.
          05 CR-ORDERS OCCURS 0 TO 5 DEPENDING ON CR-COUNT.
             10 CR-ORD-NO   PIC 9(5).
             10 CR-ORD-AMT  PIC S9(5)V99 SIGN LEADING SEPARATE.
