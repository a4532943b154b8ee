# The UI benchmark compares the hierarchy scanner with pugixml (bench only).
find_package(pugixml REQUIRED)
target_link_libraries(ui_bench PRIVATE pugixml::pugixml)
