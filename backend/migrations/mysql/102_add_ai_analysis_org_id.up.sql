-- add_ai_analysis_org_id: analyses kept from before organisations were told apart belong to the only organisation, when there is exactly one
UPDATE ai_analyses SET org_id = (SELECT MIN(id) FROM organizations) WHERE org_id IS NULL AND (SELECT COUNT(*) FROM organizations) = 1;
