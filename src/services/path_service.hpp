#pragma once

// The "path" group: the application's and the user's folders, and path arithmetic on text
// (no file is touched, except that `resolve` reads the working folder).
//   resolve_directory {"directory": <BaseDirectory number>, "path"?: text} -> text
//   basename {"path", "ext"?} -> text      dirname {"path"} -> text
//   extname {"path"} -> text (without the dot)   is_absolute {"path"} -> boolean
//   join {"paths": [text]} -> text          normalize {"path"} -> text
//   resolve {"paths": [text]} -> absolute text
// A folder this system does not have fails with "unknown path".

#include <memory>

#include "services/folders.hpp"
#include "services/service.hpp"

namespace dossarim::services {

std::unique_ptr<Service> make_path_service(Folders folders);

}  // namespace dossarim::services
