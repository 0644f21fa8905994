// Test support: the standard fields of every analytics event, in the order in
// which they go out. The unit tests and the tests against a real Parse Server
// hold the client to the same list.
export const STANDARD_FIELDS = [
  'event',
  'name',
  'os',
  'osVersion',
  'version',
  'installerVersion',
  'userID',
  'language',
  'device',
  'eventTime',
];
