/*
 * Defines the task-local whose address is the key for lookups.
 */
#include "platform/concurrency/RaisableWork.h"

namespace nimbret {

const TaskLocal<std::shared_ptr<const RaisableWork>> RaisableWork::current;

}  // namespace nimbret
