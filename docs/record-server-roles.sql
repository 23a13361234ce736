-- The rights of a site's two roles on the record server: run once as the database's owner, after
-- making the roles with createuser, from the folder that holds this file and
-- record-server-schema.sql (the package puts both in /usr/share/velmora-tools-user):
--
--   sudo -u postgres psql -d velmora -f record-server-roles.sql
--
--   velmora_station  reads every record file, and writes nothing;
--   velmora_admin    reads and writes every record file, and makes new ones.
--
-- Opt-in: to let the stations add the default administrator (login LB, password JX, key USERS00001)
-- to a record file that holds no user yet, as the login tool does at its first start, run it with
--   -v seed_default_administrator=on
-- The stations can then insert that one record and nothing else. Without it, the administrator adds
-- the site's users before any station starts (tools-user-db add or import). Running the file again
-- sets the rights as it is run, and changes nothing else.

SET client_min_messages = warning;
\ir record-server-schema.sql

GRANT USAGE ON SCHEMA velmora TO velmora_station, velmora_admin;
GRANT SELECT ON velmora.record_files TO velmora_station;
GRANT SELECT, INSERT ON velmora.record_files TO velmora_admin;
GRANT SELECT ON velmora.records TO velmora_station;
GRANT SELECT, INSERT, UPDATE, DELETE ON velmora.records TO velmora_admin;

\if :{?seed_default_administrator}
\else
\set seed_default_administrator off
\endif
\if :seed_default_administrator
GRANT INSERT ON velmora.records TO velmora_station;
\else
REVOKE INSERT, UPDATE, DELETE ON velmora.records FROM velmora_station;
\endif

ALTER TABLE velmora.records ENABLE ROW LEVEL SECURITY;
DROP POLICY IF EXISTS records_read ON velmora.records;
CREATE POLICY records_read ON velmora.records FOR SELECT TO velmora_station, velmora_admin USING (true);
DROP POLICY IF EXISTS records_admin ON velmora.records;
CREATE POLICY records_admin ON velmora.records FOR ALL TO velmora_admin USING (true) WITH CHECK (true);
-- What the opt-in grant allows, and no more: the default administrator, into a file without users.
DROP POLICY IF EXISTS records_default_administrator ON velmora.records;
CREATE POLICY records_default_administrator ON velmora.records FOR INSERT TO velmora_station
    WITH CHECK (key0 = 'USERS00001'::bytea
                AND NOT EXISTS (SELECT 1 FROM velmora.records AS other
                                WHERE other.file = records.file
                                  AND substring(other.key0 FROM 1 FOR 5) = 'USERS'::bytea));
