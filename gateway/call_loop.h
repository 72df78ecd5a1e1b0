// The event loop a pooled call's waits run on: the strand of the HTTP
// connection it came on, so that the worker's reply is read, mapped and
// answered by the thread that runs the connection, without a hand-off. The
// HTTP front makes one per connection; headers that only carry it declare
// `struct CallLoop;` and hold it by shared_ptr, so that only the units that
// wait on it include Asio.
#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace vnl::gateway {

struct CallLoop {
  boost::asio::any_io_executor executor;  // a strand of the HTTP front's io_context
};

}  // namespace vnl::gateway
