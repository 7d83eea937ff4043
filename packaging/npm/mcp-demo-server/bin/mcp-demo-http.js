#!/usr/bin/env node
// mcp-demo-http: the MCP server over Streamable HTTP (--help for its options).
'use strict';
require('../lib/launch.js').launch('mcp-demo-http');
