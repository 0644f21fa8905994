// Starts a Parse Server for the page's integration tests, on 127.0.0.1 only.
// Settings come from the environment (see tools/parse-test-env.sh):
//   PARSE_PORT, PARSE_DATABASE_URI, PARSE_APP_ID, PARSE_MASTER_KEY.
'use strict';
const { ParseServer } = require('parse-server');

function required(name) {
  const value = process.env[name];
  if (!value) {
    console.error(`start.js: ${name} is not set`);
    process.exit(2);
  }
  return value;
}

const port = Number(required('PARSE_PORT'));
const host = '127.0.0.1';
const text = { type: 'String' };

ParseServer.startApp({
  appId: required('PARSE_APP_ID'),
  masterKey: required('PARSE_MASTER_KEY'),
  masterKeyIps: ['127.0.0.1', '::1'],
  databaseURI: required('PARSE_DATABASE_URI'),
  port,
  host,
  mountPath: '/parse',
  serverURL: `http://${host}:${port}/parse`,
  // Clients store events in the declared class and may not create others.
  allowClientClassCreation: false,
  schema: {
    definitions: [
      {
        className: 'TfgEvent',
        fields: Object.fromEntries(
          [
            'event', 'name', 'os', 'osVersion', 'version', 'installerVersion', 'userID', 'language', 'device',
            'eventTime', 'eventInfo', 'eventInfo1', 'eventInfo2', 'error', 'setp',
          ].map((field) => [field, text]),
        ),
        // Clients may add events and new extra fields; reading is for the master key.
        classLevelPermissions: {
          create: { '*': true },
          addField: { '*': true },
          find: {},
          count: {},
          get: {},
          update: {},
          delete: {},
        },
      },
    ],
  },
  logLevel: 'error',
  verbose: false,
}).catch((error) => {
  console.error('start.js:', error);
  process.exit(1);
});
