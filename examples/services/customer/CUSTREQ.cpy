      *> The request of the customer service: {"customer_id": 1001,
      *> "max_orders": 5}. GET /demo/customer/customer?customer_id=1001
      *> fills the same fields from the query.
       01 CUSTOMER-REQUEST.
          05 CQ-CUSTOMER-ID   PIC 9(6).
          05 CQ-MAX-ORDERS    PIC 99 VALUE 10.
