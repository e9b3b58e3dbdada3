// What the page remembers between views, reset only by reloading it.
export const page = {
  // The view last requested: "discover", "library" or "developer".
  view: "discover",
  // Counter of view loads: an answer belongs to the load that started it only while the
  // epoch is unchanged.
  epoch: 0,
  // The last catalogue and library listing received.
  games: [],
  library: [],
  // The last check of the installed games' channels ({"updates", "failures", "checked"}).
  updates: null,
  // The catalogue answer asked for at start-up, taken by the first Discover view.
  firstCatalog: null,
  // The Library's order: "last_played", "name" or "size".
  librarySort: "last_played",
  // The target key that `host` returned.
  platform: undefined,
};
