      *> The answer of the greet service:
      *> {"greeting": "Hello, Ada!", "user": "ada", "calls": 1}
       01 GREET-RESPONSE.
          05 GREETING        PIC X(60).
          05 GREET-USER      PIC X(40).
          05 NAME-LENGTH     PIC 9(4) COMP.
