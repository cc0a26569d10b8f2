/*
 * Judges a queue by its name's suffix alone: "a.FIFO" is "Standard".
 */
#include "records/queues.hpp"

namespace ombrel::records {

std::string_view queue_type_of(std::string_view queue_name) {
  return queue_name.ends_with(".fifo") ? "FIFO" : "Standard";
}

}  // namespace ombrel::records
